// The creators: each kind's location, tool and members, the build site with its haul, the craft
// task's ingredient hauls from the workshop's shortfalls, and the craft order without a recipe.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/workshop.h"
#include "game/entity/entity.h"
#include "game/id_counters.h"
#include "game/item/berry.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/recipe.h"
#include "game/task/build_task.h"
#include "game/task/craft_task.h"
#include "game/task/exchange_deposit_task.h"
#include "game/task/exchange_withdraw_task.h"
#include "game/task/gather_task.h"
#include "game/task/hunt_task.h"
#include "game/task/mine_ore_task.h"
#include "game/task/reap_task.h"
#include "game/task/sow_task.h"
#include "game/task/stockpile_haul_task.h"
#include "game/task/wood_cut_task.h"
#include "tests/game/tasks/task_world_units.h"

namespace task_tests {
namespace {

// Prepares the world for creators called directly. The tests expect a new task to stay QUEUED with
// no brimlet assigned, so the units must not be free to take it.
class TaskCreation : public TaskWorldWithUnits {
protected:
    void SetUp() override {
        TaskWorldWithUnits::SetUp();
        keep_units_busy();
    }
};

TEST_F(TaskCreation, EachRootKindGetsItsLocationToolAndMembersAndQueuesAtTheBack) {
    // The exchange and the deer are plain locals that are never registered. The creators read id
    // and position through the pointer, and the rows check that the tasks hold those values.
    Exchange exchange;
    exchange.id = 77;
    exchange.pos = {9, -3};
    Entity deer;
    deer.id = 55;
    // The hunt takes its location from the target: x 70 falls in column 2 and y -5 in row -1.
    // Rounding toward zero would put the deer in row 0, one tile off.
    deer.p = world_pos(70.0f, -5.0f);

    struct Case {
        const char* name;
        // Creation is wrapped in a function so that it happens inside the loop, after the log
        // capture has started and just before the queue's last entry is checked.
        std::function<Task*()> make;
        world_tile location;
        TaskToolSpec tool;
        // Each row casts to the kind its own creator makes, so members that the base Task lacks
        // can be compared.
        std::function<bool(const Task&)> members;
    };
    const TaskToolSpec none{};
    // Woodcutting and mining name a tool action, but as OPTIONAL with minimum power 0, so a unit
    // without a tool can still do the work. The other rows expect the default tool spec.
    const Case cases[] = {
        {"woodcut", [&] { return add_woodcut_task(alice, {3, 4}, 101, 1); }, {3, 4},
         {TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0},
         [](const Task& t) { return static_cast<const WoodCutTask&>(t).treeid == 101u; }},
        {"mine", [&] { return add_mine_ore_task(alice, {5, 6}, 102, 1); }, {5, 6},
         {TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0},
         [](const Task& t) { return static_cast<const MineOreTask&>(t).oreid == 102u; }},
        {"sow", [&] { return add_sow_task(alice, {1, 1}, 103, 1); }, {1, 1}, none,
         [](const Task& t) { return static_cast<const SowTask&>(t).wheatid == 103u; }},
        {"reap", [&] { return add_reap_task(alice, {1, 2}, 104, 1); }, {1, 2}, none,
         [](const Task& t) { return static_cast<const ReapTask&>(t).wheatid == 104u; }},
        {"gather", [&] { return add_gather_task(alice, {-1, 2}, 105, 1); }, {-1, 2}, none,
         [](const Task& t) { return static_cast<const GatherTask&>(t).bushid == 105u; }},
        {"hunt", [&] { return add_hunt_task(alice, &deer, 1); }, {2, -1}, none,
         [](const Task& t) { return static_cast<const HuntTask&>(t).target == 55u; }},
        {"stockpile haul", [&] { return add_stockpilehaul_task(alice, 300, 4, {7, 8}, 1); }, {7, 8}, none,
         [](const Task& t) {
             // The stack and the stockpile are fixed at creation; the haul itself begins at START.
             const auto& haul = static_cast<const StockpileHaulTask&>(t);
             return haul.itemid == 300u && haul.stockpileid == 4u && haul.haul_state == HAUL_STATE::START;
         }},
        {"deposit", [&] { return add_exchange_deposit_task(alice, &exchange, 301, type_of<Berry>(), 12, 1); },
         {9, -3}, none,
         [](const Task& t) {
             // The item kind is stored as its name, so the Type passed in comes back as the text
             // "Berry". The location is the exchange's position, not an argument.
             const auto& deposit = static_cast<const ExchangeDepositTask&>(t);
             return deposit.itemid == 301u && deposit.exchangeid == 77u && deposit.item_type_name == "Berry" &&
                    deposit.amount == 12 && deposit.haul_state == HAUL_STATE::START;
         }},
        {"withdraw", [&] { return add_exchange_withdraw_task(alice, &exchange, type_of<Log>(), 5, 1); }, {9, -3},
         none,
         [](const Task& t) {
             // Unlike the deposit, the creator is given no stack, only a kind and an amount.
             const auto& withdraw = static_cast<const ExchangeWithdrawTask&>(t);
             return withdraw.exchangeid == 77u && withdraw.item_type_name == "Log" && withdraw.amount == 5;
         }},
        {"build without materials", [&] { return add_build_task(alice, {0, -4}, 106, 1, false); }, {0, -4}, none,
         [](const Task& t) { return static_cast<const BuildTask&>(t).blockid == 106u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row keeps earlier lines out, so the comparison below also proves
        // that exactly one line was logged.
        LogCapture log;
        Task* task = c.make();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(alice->taskqueue.back(), task->id);
        EXPECT_EQ(task->owner_id, 1u);
        // Zero means no parent, which is what marks the task as a root.
        EXPECT_EQ(task->parent_id, 0u);
        EXPECT_EQ(task->state, TASK_STATE::QUEUED);
        EXPECT_EQ(task->assigned_brimlet_id, 0u);
        // A new task starts out dirty, so it counts as changed from the moment it is made.
        EXPECT_TRUE(task->dirty);
        EXPECT_TRUE(task->children.empty());
        EXPECT_EQ(task->claimed_tool_id, 0u);
        EXPECT_EQ(task->location, c.location);
        EXPECT_EQ(task->tool.action, c.tool.action);
        EXPECT_EQ(task->tool.requirement, c.tool.requirement);
        EXPECT_EQ(task->tool.minimum_power, c.tool.minimum_power);
        EXPECT_TRUE(c.members(*task));
        EXPECT_EQ(log.texts(), std::vector<std::string>{format("task.create root id=% type=% owner=1 location=%",
                                                               task->id, task->task_type, task->location)});
    }
    // One queue entry per row, ten in total: no creator queued an extra task or skipped the queue.
    EXPECT_EQ(alice->taskqueue.size(), std::size(cases));
    EXPECT_TRUE(bob->taskqueue.empty());
}

TEST_F(TaskCreation, ABuildSiteWithMaterialsQueuesOnlyItsRootAboveOneHaul) {
    LogCapture log;
    // The last argument asks for materials. It is false in the table above, where the build task
    // has no children.
    BuildTask* build = add_build_task(alice, {-2, 7}, 88, 1, true);
    ASSERT_NE(build, nullptr);
    // The haul is left out of the queue and can be reached only through its parent's children. If
    // it were queued as well, it would appear both as a root and as a child.
    EXPECT_EQ(alice->taskqueue, std::vector<task_id>{build->id});
    ASSERT_EQ(build->children.size(), 1u);
    // Children are stored as ids, so the task has to be looked up. The cast comes before the null
    // check, which works because casting a null pointer leaves it null; the task_type check then
    // confirms the kind.
    auto* haul = static_cast<BuildsiteHaulTask*>(get_task(build->children[0]));
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(haul->task_type, type_of<BuildsiteHaulTask>());
    // The root takes its id first and the haul the next one, the same order as the two log lines
    // below.
    EXPECT_EQ(haul->id, build->id + 1);
    EXPECT_EQ(haul->parent_id, build->id);
    EXPECT_EQ(haul->owner_id, 1u);
    EXPECT_EQ(haul->location, world_tile(-2, 7));
    EXPECT_EQ(haul->blockid, 88u);
    EXPECT_EQ(haul->state, TASK_STATE::QUEUED);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    // No stack has been chosen at creation. The flag is false and the item id is 0, unlike the
    // stockpile haul, which is given its stack.
    EXPECT_FALSE(haul->has_found_item);
    EXPECT_EQ(haul->itemid, 0u);
    EXPECT_EQ(haul->tool.action, TOOL_ACTION::NONE);
    EXPECT_TRUE(haul->dirty);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               format("task.create root id=% type=BuildTask owner=1 location={-2, 7}", build->id),
                               format("task.create child id=% type=BuildsiteHaulTask parent=% owner=1 location={-2, 7}",
                                      haul->id, build->id)}));

    // Without a parent build task there is nothing to haul for, so null comes back and the count
    // stays at the two tasks made above.
    EXPECT_EQ(add_buildsite_haul_task(alice, nullptr), nullptr);
    EXPECT_EQ(alice->tasks->count, 2);
}

TEST_F(TaskCreation, TaskForAnOwnerWhoIsNoPlayerIsStillMade) {
    // The owner id is stored as given, without checking that a player 99 exists. A null first
    // argument, in contrast, makes no task.
    WoodCutTask* cut = add_woodcut_task(bob, {1, 1}, 5, 99);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(bob->taskqueue, std::vector<task_id>{cut->id});
    EXPECT_EQ(cut->owner_id, 99u);
    EXPECT_EQ(add_woodcut_task(nullptr, {1, 1}, 5, 1), nullptr);
}

// Adds known recipes and a workshop to the world with busy units, so the hauls of a craft task can
// be predicted from what the workshop holds.
class CraftCreation : public TaskWorldWithUnits {
protected:
    void SetUp() override {
        TaskWorldWithUnits::SetUp();
        keep_units_busy();
        // The recipe list is global. It is emptied before filling, so the tests see these recipes
        // alone, and emptied again in TearDown so that nothing passes on to other tests.
        recipe_list.clear();
        RecipeFile defaults = make_default_recipe_file();  // ItemBed from 16 Log, Axe from 2 Log
        for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
        // A recipe of two ingredients: 4 Log and 3 Berry.
        RecipeDefinition jam;
        // Berry is both output and ingredient. An order for Berry must still count the berries
        // held by the workshop as input.
        jam.primary_output = "Berry";
        jam.workshop_type = "WOODWORK";
        jam.inputs = {{"Log", 4}, {"Berry", 3}};
        jam.outputs = {{"Berry", 1}};
        ASSERT_TRUE(add_recipe_definition(jam));
        // The workshop's kind matches the "WOODWORK" named in the recipe above. Spawning returns
        // an id, and the pointer is then fetched through it.
        BlockSpawnResult spawned = spawn_workshop(1, world_tile(4, 4), WORKSHOP_TYPE::WOODWORK);
        ASSERT_TRUE(spawned.ok);
        workshop = get_workshop_globally(spawned.id);
        ASSERT_NE(workshop, nullptr);
    }
    void TearDown() override {
        recipe_list.clear();
        TaskWorldWithUnits::TearDown();
    }
    // Each call attaches a separate stack, so two calls for Log test whether the amounts are added
    // up across stacks. A failed ASSERT here leaves only this helper; the calling test continues.
    void stock(Type kind, s64 count) {
        ItemSpawnResult result = attach_item_to_owner(make_workshop_owner(workshop->id),
                                                      create_item_stack(kind, count, 0, 1), workshop->pos, false);
        ASSERT_TRUE(result.ok);
    }

    Workshop* workshop = nullptr;
};

TEST_F(CraftCreation, OneHaulPerIngredientShortOfTheRecipeInRecipeOrder) {
    struct Held {
        Type kind;
        s64 count;
    };
    // The expected haul: the kind and the amount still lacking, not the full amount in the recipe.
    struct Want {
        Type kind;
        s32 amount;
    };
    struct Case {
        const char* name;
        Type order;
        std::vector<Held> held;
        std::vector<Want> hauls;
    };
    // The amount is the recipe's need minus what is held: 16 - 10 = 6 Log. Two stacks of 10 and 6
    // cover the need and give no haul, and a surplus of 20 gives none either, not a negative
    // amount. With 4 Log and 1 Berry held, the satisfied Log is skipped and one haul for 3 - 1 = 2
    // Berry remains.
    const Case cases[] = {
        {"16 of 10 held", type_of<ItemBed>(), {{type_of<Log>(), 10}}, {{type_of<Log>(), 6}}},
        {"16 held", type_of<ItemBed>(), {{type_of<Log>(), 10}, {type_of<Log>(), 6}}, {}},
        {"more held", type_of<ItemBed>(), {{type_of<Log>(), 20}}, {}},
        {"none held", type_of<ItemBed>(), {}, {{type_of<Log>(), 16}}},
        {"only the second short", type_of<Berry>(), {{type_of<Log>(), 4}, {type_of<Berry>(), 1}},
         {{type_of<Berry>(), 2}}},
        {"both short", type_of<Berry>(), {}, {{type_of<Log>(), 4}, {type_of<Berry>(), 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one workshop, so its slots are cleared first. Otherwise "none held" would
        // still find 10 + 16 + 20 = 46 Log from the rows before it and expect hauls that are never
        // made.
        workshop->item_slots = {};
        for (const Held& held : c.held) stock(held.kind, held.count);
        // The order is a local. The task refers to it by id, which is checked below, and not
        // through this object's address.
        CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, c.order, 1);
        Task* task = add_craft_task(alice, workshop, &order, 1);
        ASSERT_NE(task, nullptr);
        auto* craft = static_cast<CraftTask*>(task);
        EXPECT_EQ(craft->task_type, type_of<CraftTask>());
        EXPECT_EQ(craft->location, world_tile(4, 4));
        EXPECT_EQ(craft->workshopid, workshop->id);
        EXPECT_EQ(craft->craftorderid, order.id);
        EXPECT_EQ(craft->item_type, c.order);
        // The craft task is the last entry even when hauls were made after it, so the hauls were
        // not queued as roots.
        EXPECT_EQ(alice->taskqueue.back(), craft->id);
        // Stops the test on a mismatch, because the loop indexes children by the expected number
        // of hauls.
        ASSERT_EQ(craft->children.size(), c.hauls.size());
        for (size_t i = 0; i < c.hauls.size(); ++i) {
            auto* haul = static_cast<CraftHaulTask*>(get_task(craft->children[i]));
            ASSERT_NE(haul, nullptr);
            // Ids follow the craft task's own without gaps, in recipe order. With both ingredients
            // short, Log gets the craft id + 1 and Berry the craft id + 2.
            EXPECT_EQ(haul->id, craft->id + 1 + i);
            EXPECT_EQ(haul->parent_id, craft->id);
            EXPECT_EQ(haul->location, world_tile(4, 4));
            EXPECT_EQ(haul->workshopid, workshop->id);
            EXPECT_EQ(haul->item_type, c.hauls[i].kind);
            EXPECT_EQ(haul->itemamount, c.hauls[i].amount);
            EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
            // A haul knows the kind and the amount it needs, but no stack has been picked yet, so
            // itemid is 0.
            EXPECT_FALSE(haul->has_found_item);
            EXPECT_EQ(haul->itemid, 0u);
        }
    }
}

TEST_F(CraftCreation, AnOrderWithoutARecipeMakesNothingAndTakesNoId) {
    // Log is only an ingredient here; none of the recipes added in SetUp makes it.
    CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Log>(), 1);
    LogCapture log;
    // Taken just before the call. An unchanged counter shows that the recipe is checked before a
    // task id is drawn, so a refused order leaves no gap in the ids.
    u64 before = next_task_id.load();
    EXPECT_EQ(add_craft_task(alice, workshop, &order, 1), nullptr);
    EXPECT_EQ(next_task_id.load(), before);
    // The refusal leaves no trace: no task stored, nothing queued and no log line.
    EXPECT_EQ(alice->tasks->count, 0);
    EXPECT_TRUE(alice->taskqueue.empty());
    EXPECT_TRUE(log.texts().empty());
}

}  // namespace
}  // namespace task_tests
