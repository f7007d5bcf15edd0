// The crafting leaves, ticked directly for a unit at a built workshop with its craft task
// assigned: a whole cycle with its one CRAFT_FINISH event (seen through a recording outbox), a
// cycle whose outputs find no free tile at the end, and what setting a recipe refuses.
#include <mutex>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "tests/game/behaviour/leaf_world.h"

namespace behaviour_tests {
namespace {

using R = BehaviourReturnType;

constexpr world_tile BENCH{5, 5};
constexpr world_tile DROP{6, 5};  // the first free neighbour

// What the recording outbox saw of each CRAFT_FINISH, and of the world at that moment.
struct CraftFinish {
    chunk_key key;
    block_id workshop;
    world_tile tile;
    s64 outputs_on_drop_tile = 0;
    bool order_still_there = false;
};
std::vector<CraftFinish> finishes;
craftorder_id watched_order;

void record_craft_finish(chunk_key key, block_id workshop_id, world_tile tile) {
    CraftFinish seen{key, workshop_id, tile};
    seen.outputs_on_drop_tile = s64(world_stacks_at(DROP).size());
    seen.order_still_there = get_craft_order(get_workshop_globally(workshop_id), watched_order) != nullptr;
    finishes.push_back(seen);
}

class Crafting : public BehaviourWorld {
protected:
    void SetUp() override {
        BehaviourWorld::SetUp();
        RecipeFile defaults = make_default_recipe_file();  // ItemBed from 16 Log, Axe from 2 Log
        for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
        finishes.clear();
        WorldOutbox outbox = world_outbox_defaults();
        outbox.send_craft_finish_to_chunk = record_craft_finish;
        install_world_outbox(outbox);

        unit = place_unit(10, BENCH);
        BlockSpawnResult spawned = spawn_workshop(1, BENCH, WORKSHOP_TYPE::WOODWORK);
        ASSERT_TRUE(spawned.ok);
        workshop = get_workshop_globally(spawned.id);
        workshop->state = BLOCK_STATE(u8(workshop->state) & ~u8(BLOCK_STATE::BUILDING));
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::NONE, type_of<Axe>(), 1);
        order.state = CRAFT_ORDER_STATE::INPROGRESS;  // its craft task exists
        workshop->orders.push_back(order);
        watched_order = order.id;
    }
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        BehaviourWorld::TearDown();
    }

    // The craft task for the item at the workshop, assigned to the unit.
    CraftTask* give_craft(Type item) {
        CraftTask record;
        record.workshopid = workshop->id;
        record.craftorderid = watched_order;
        record.item_type = item;
        CraftTask* task = queue_root(BENCH, record);
        assign(task, unit);
        return task;
    }
    void stock_logs(s64 count) {
        ItemSpawnResult result = attach_item_to_owner(make_workshop_owner(u64(workshop->id)),
                                                      create_item_stack(type_of<Log>(), count, 0, 1), BENCH, false);
        ASSERT_TRUE(result.ok);
    }
    s64 logs_in_stock() const {
        std::lock_guard lock(item_pools_mutex);
        return sum_items_of_type_in_storage(&workshop->item_slots, type_of<Log>());
    }
    // Water on every neighbour of the workshop: its outputs have nowhere to go.
    void wall_in() const {
        for (world_tile tile : {world_tile(6, 5), world_tile(4, 5), world_tile(5, 6), world_tile(5, 4)})
            west->tiles[size_t(tile.x + CHUNK_TILES * tile.y)] = TILE_TYPE::WATER;
    }
    const CraftOrder* order() const { return get_craft_order(workshop, watched_order); }

    Brimlet* unit = nullptr;
    Workshop* workshop = nullptr;
};

TEST_F(Crafting, ACycleEndsOnThe241stStepWithOneCraftFinishAfterTheOutputsAndBeforeTheOrderCloses) {
    // A later recipe for the same item is never the one used.
    ASSERT_TRUE(add_recipe_definition({"Axe", "WOODWORK", {{"Log", 1}}, {{"Axe", 1}}}));
    stock_logs(3);
    give_craft(type_of<Axe>());

    Leaf set_recipe(NodeKind::SetRecipeNode);
    EXPECT_EQ(set_recipe.tick(*unit), R::SUCCESS);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->active_recipe.inputs[0].amount, 2);
    EXPECT_EQ(logs_in_stock(), 1);

    Leaf craft(NodeKind::CraftNode);
    Leaf::Outcome almost = craft.run(*unit, 239);
    EXPECT_EQ(almost.ticks, 240);  // never resolved
    EXPECT_LT(workshop->craft_progress, 1.0f);
    EXPECT_TRUE(finishes.empty());
    EXPECT_EQ(craft.tick(*unit), R::SUCCESS);  // the 241st step

    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].key, chunk_key(0, 0));
    EXPECT_EQ(finishes[0].workshop, workshop->id);
    EXPECT_EQ(finishes[0].tile, BENCH);
    EXPECT_EQ(finishes[0].outputs_on_drop_tile, 1);
    EXPECT_TRUE(finishes[0].order_still_there);

    std::vector<ItemStack> outputs = world_stacks_at(DROP);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].item_type, type_of<Axe>());
    EXPECT_EQ(outputs[0].owner_id, 1u);
    EXPECT_EQ(order(), nullptr);  // a single order is done after one cycle
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_TRUE(workshop->dirty);
}

TEST_F(Crafting, ACycleWhoseOutputsFindNoTileFailsAndGivesTheOrderAndTheInputsBack) {
    stock_logs(2);
    give_craft(type_of<Axe>());
    Leaf set_recipe(NodeKind::SetRecipeNode);
    ASSERT_EQ(set_recipe.tick(*unit), R::SUCCESS);
    ASSERT_EQ(logs_in_stock(), 0);

    wall_in();  // while the cycle runs
    Leaf craft(NodeKind::CraftNode);
    Leaf::Outcome ended = craft.run(*unit, 300);
    EXPECT_EQ(ended.ticks, 241);
    EXPECT_EQ(ended.result, R::FAILURE);
    EXPECT_TRUE(finishes.empty());
    ASSERT_NE(order(), nullptr);
    EXPECT_EQ(order()->state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(logs_in_stock(), 2);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
}

TEST_F(Crafting, SettingARecipeRefusesABusyWorkshopAnUnknownItemMissingInputsOrNowhereToPutTheOutputs) {
    struct Row {
        const char* name;
        WORKSHOP_STATE state;
        Type item;
        s64 logs;
        bool walled_in;
        bool recipe_loaded;  // the workshop holds the recipe afterwards, still IDLE
    };
    const Row rows[] = {
        {"busy", WORKSHOP_STATE::CRAFTING, type_of<Axe>(), 2, false, false},
        {"no recipe", WORKSHOP_STATE::IDLE, type_of<Berry>(), 2, false, false},
        {"missing input", WORKSHOP_STATE::IDLE, type_of<Axe>(), 1, false, true},
        {"no output tile", WORKSHOP_STATE::IDLE, type_of<Axe>(), 2, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (&row != rows) {  // a fresh world per row
            TearDown();
            SetUp();
        }
        workshop->workshopstate = row.state;
        stock_logs(row.logs);
        if (row.walled_in) wall_in();
        give_craft(row.item);

        Leaf set_recipe(NodeKind::SetRecipeNode);
        EXPECT_EQ(set_recipe.tick(*unit), R::FAILURE);
        EXPECT_EQ(workshop->workshopstate, row.state);
        EXPECT_EQ(workshop->has_active_recipe, row.recipe_loaded);
        EXPECT_EQ(workshop->craft_progress, 0.0f);
        EXPECT_EQ(logs_in_stock(), row.logs);
        // Nor does an idle workshop without a cycle craft.
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        Leaf craft(NodeKind::CraftNode);
        EXPECT_EQ(craft.tick(*unit), R::FAILURE);
    }
}

TEST_F(Crafting, BothLeavesFailWithoutACraftTaskOrWithoutTheWorkshop) {
    stock_logs(2);
    CraftTask* craft_task = give_craft(type_of<Axe>());
    craft_task->workshopid = 999;
    for (NodeKind kind : {NodeKind::SetRecipeNode, NodeKind::CraftNode}) {
        SCOPED_TRACE(node_kind_name(kind));
        Leaf leaf(kind);
        EXPECT_EQ(leaf.tick(*unit), R::FAILURE);
    }
    unit->taskid = 0;
    BuildTask other;
    other.blockid = workshop->id;
    assign(queue_root(BENCH, other), unit);
    for (NodeKind kind : {NodeKind::SetRecipeNode, NodeKind::CraftNode}) {
        SCOPED_TRACE(node_kind_name(kind));
        Leaf leaf(kind);
        EXPECT_EQ(leaf.tick(*unit), R::FAILURE);
    }
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(logs_in_stock(), 2);
}

}  // namespace
}  // namespace behaviour_tests
