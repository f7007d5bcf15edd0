// The roads of crafting, hunting and hauling to a building site, from the creator that queues
// the task through seeking and the group step; and a world ended as shut-down ends it while a
// unit is still at work.
#include <cmath>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/wall.h"
#include "game/block/workshop.h"
#include "game/chunk_group.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/block/tree.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/item/raw_meat.h"
#include "game/player.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/database_outbox.h"
#include "game/server/replication.h"
#include "game/server/rpc_events.h"
#include "game/task/build_task.h"
#include "game/task/hunt_task.h"
#include "game/task/task_lifecycle.h"
#include "game/task/wood_cut_task.h"
#include "tests/game/behaviour_roads/road_world.h"

namespace behaviour_tests {
namespace {

// ---------------------------------------------------------------------------------------------
// Crafting

constexpr world_tile BENCH{5, 5};
constexpr world_tile DROP{6, 5};  // the workshop's first free neighbour

// What the world held when the CRAFT_FINISH left.
struct AtFinish {
    // The -1 values mark what was not read. If the order could not be found when the event left,
    // its amount stays -1 and cannot pass for a real one.
    s64 outputs_on_drop_tile = -1;
    s32 order_amount = -1;
    CRAFT_ORDER_STATE order_state = CRAFT_ORDER_STATE::NONE;
};
// The outbox function in SetUp captures nothing, so what it reads and writes lives at file scope.
// These outlast a single test, and SetUp clears the list and sets both ids again.
std::vector<AtFinish> at_finish;
block_id watched_workshop;
craftorder_id watched_order;

// A finished, idle workshop with one order for two axes, logs for exactly one of them, and a unit
// standing on its tile. The outbox is wrapped so that a test can see the world as it was at the
// moment the craft finish was sent, not only after the step.
class CraftRoad : public RoadWorld {
protected:
    void SetUp() override {
        RoadWorld::SetUp();
        at_finish.clear();
        // The server's table, its craft finish seen on the way to the real sender.
        WorldOutbox outbox = world_outbox_defaults();
        // The four fills come before the override below, so that none of them can write over it.
        fill_database_outbox(outbox);
        fill_block_rows_outbox(outbox);
        fill_replication_outbox(outbox);
        fill_event_outbox(outbox);
        // Takes its snapshot first and then passes the call on unchanged, so the watcher still
        // receives the real packet.
        outbox.send_craft_finish_to_chunk = [](chunk_key key, block_id workshop_id, world_tile tile) {
            AtFinish seen;
            seen.outputs_on_drop_tile = s64(stacks_at(DROP, type_of<Axe>()).size());
            if (const CraftOrder* order = get_craft_order(get_workshop_globally(watched_workshop), watched_order)) {
                seen.order_amount = order->amount;
                seen.order_state = order->state;
            }
            at_finish.push_back(seen);
            send_rpc_craft_finish_to_chunk(key, workshop_id, tile);
        };
        // Replaces the table that RoadWorld::SetUp installed. RoadWorld::TearDown puts the
        // defaults back, so the hook does not outlive the test.
        install_world_outbox(outbox);

        RecipeFile defaults = make_default_recipe_file();  // the Axe from 2 Log
        for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
        unit = place_unit(10, BENCH);
        workshop = placed<Workshop>(spawn_workshop(1, BENCH, WORKSHOP_TYPE::WOODWORK));
        ASSERT_NE(workshop, nullptr);
        // The workshop is spawned as a building site. Dropping the flag and setting IDLE makes it
        // ready for work without a build task.
        clear_building(*workshop);
        workshop->workshopstate = WORKSHOP_STATE::IDLE;
        // Two logs are the input of one axe, so the stock reads 2 before a cycle and 0 once they
        // are taken.
        ItemSpawnResult logs = attach_item_to_owner(make_workshop_owner(u64(workshop->id)),
                                                    create_item_stack(type_of<Log>(), 2, 0, 1), BENCH, false);
        ASSERT_TRUE(logs.ok);
        // Two axes, so that one finished cycle leaves the order in place with an amount of 1 to
        // check.
        CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 2);
        workshop->orders.push_back(order);
        watched_workshop = workshop->id;
        watched_order = order.id;
        // The craft finish is sent to a chunk, and the watcher owns nothing there, so it is
        // subscribed to chunk (0,0), in which the bench lies.
        add_chunk_subscription(WATCHER, chunk_key(0, 0));
        (void)received();
    }

    // The frame's pass over the workshops makes the craft task, whose creator notifies the unit.
    CraftTask* queue_craft() {
        // Nothing here returns the task, so it is found through the unit: if the pass made none,
        // or the unit was not given it, the lookup gives null and the caller's ASSERT ends the
        // test.
        pre_update_chunk_group(*first);
        Task* task = get_task(unit->taskid);
        EXPECT_NE(task, nullptr);
        EXPECT_EQ(task ? task->task_type : Type{}, type_of<CraftTask>());
        return static_cast<CraftTask*>(task);
    }
    s64 logs_in_stock() const {
        // The pools are read under their mutex, which is released on return, before the caller
        // steps the world again.
        std::lock_guard lock(item_pools_mutex);
        return sum_items_of_type_in_storage(&workshop->item_slots, type_of<Log>());
    }
    const CraftOrder* order() const { return get_craft_order(workshop, watched_order); }

    Brimlet* unit = nullptr;
    Workshop* workshop = nullptr;
};

// After the start step the cycle runs 240 steps with the task still RUNNING, and the 241st
// completes it. The order of events inside that last step cannot be seen from outside, so the
// snapshot taken by the outbox hook shows it.
TEST_F(CraftRoad, ACycleTakes241StepsAndItsOneCraftFinishFollowsTheOutputsAndPrecedesTheOrdersChange) {
    CraftTask* task = queue_craft();
    ASSERT_NE(task, nullptr);
    const task_id id = task->id;
    step(*first);
    EXPECT_EQ(unit->state, BRIMLET_STATE::CRAFTING);
    step(*first, 240);
    EXPECT_EQ(task->state, TASK_STATE::RUNNING);
    EXPECT_TRUE(at_finish.empty());
    // The logs have left the stock before any axe exists.
    EXPECT_EQ(logs_in_stock(), 0);
    step(*first);
    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);

    ASSERT_EQ(at_finish.size(), 1u);
    EXPECT_EQ(at_finish[0].outputs_on_drop_tile, 1);
    // The snapshot still has amount 2 and INPROGRESS, while the order read after the step has 1
    // and NONE. The event therefore left after the axe was put down and before the order was
    // changed.
    EXPECT_EQ(at_finish[0].order_amount, 2);
    EXPECT_EQ(at_finish[0].order_state, CRAFT_ORDER_STATE::INPROGRESS);
    ASSERT_NE(order(), nullptr);
    EXPECT_EQ(order()->amount, 1);
    EXPECT_EQ(order()->state, CRAFT_ORDER_STATE::NONE);
    std::vector<ItemStack> axes = stacks_at(DROP, type_of<Axe>());
    ASSERT_EQ(axes.size(), 1u);
    EXPECT_EQ(axes[0].owner_id, 1u);

    std::vector<ClientPacket> got = received();
    std::vector<ClientPacket> finishes = events(got, CRAFT_FINISH_EVENT);
    ASSERT_EQ(finishes.size(), 1u);
    const test_support::Bytes& bytes = finishes[0].bytes;
    // One type byte, two for the event id, then four values of eight bytes: 1 + 2 + 4 * 8 = 35.
    // The call id sits at 3, the workshop at 11 and the tile's x and y at 19 and 27.
    ASSERT_EQ(bytes.size(), 35u);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(test_support::read_le<u16>(bytes, 1), CRAFT_FINISH_EVENT);
    EXPECT_EQ(test_support::read_le<u64>(bytes, 11), u64(workshop->id));
    EXPECT_EQ(test_support::read_le<s64>(bytes, 19), s64(BENCH.x));
    EXPECT_EQ(test_support::read_le<s64>(bytes, 27), s64(BENCH.y));
    // On the wire too the axe's record comes first.
    auto names_axe = [&](const ClientPacket& packet) {
        // Looks for the axe's id at every byte offset, so it does not depend on the record's
        // layout. Writing the bound as at + 8 keeps a body shorter than eight bytes from wrapping
        // the unsigned size.
        for (size_t at = 0; at + 8 <= packet.body.size(); ++at)
            if (test_support::read_le<u64>(packet.body, at) == u64(axes[0].id)) return true;
        return false;
    };
    // got.size() stands for not found in both.
    size_t axe_at = got.size(), finish_at = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].is_event(CRAFT_FINISH_EVENT)) finish_at = i;
        // Keeps the first record that names the axe; later updates of the same item do not move
        // the index.
        if (axe_at == got.size() && got[i].is_replication(REPLICATION_TYPE::UPSERT, u8(OBJECT_TYPE::ITEM)) &&
            names_axe(got[i]))
            axe_at = i;
    }
    ASSERT_LT(axe_at, got.size());
    EXPECT_LT(axe_at, finish_at);
    ASSERT_EQ(events(got, TASK_ASSIGNMENT_EVENT).size(), 1u);
    expect_task_assignment(events(got, TASK_ASSIGNMENT_EVENT)[0], type_of<CraftTask>(), unit->id, id);
}

// The same cycle with the drop tiles taken away after it has begun. It still runs its full length,
// 10 + 230 = 240 steps, and fails on the 241st, when the axe would be put down.
TEST_F(CraftRoad, ACycleWithNowhereToPutItsOutputsCancelsTheTaskKeepsTheInputsAndPutsTheOrderBack) {
    CraftTask* task = queue_craft();
    ASSERT_NE(task, nullptr);
    // The whole log line is spelled out, so the owner and the reason are checked along with the
    // id.
    const std::string cancelled = format("task.cancel id=% type=CraftTask owner=1 reason=craft failed", task->id);
    step(*first);
    step(*first, 10);
    // Water on every neighbour while the cycle runs.
    for (world_tile tile : {world_tile(6, 5), world_tile(4, 5), world_tile(5, 6), world_tile(5, 4)})
        west->tiles[size_t(tile.x + CHUNK_TILES * tile.y)] = TILE_TYPE::WATER;
    LogCapture log;
    step(*first, 230);
    EXPECT_EQ(task->state, TASK_STATE::RUNNING);
    step(*first);
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(log.count(cancelled), 1) << log.dump();
    ASSERT_NE(order(), nullptr);
    EXPECT_EQ(order()->state, CRAFT_ORDER_STATE::NONE);
    // A failed cycle costs nothing: the amount stays 2 and both logs are in stock again.
    EXPECT_EQ(order()->amount, 2);
    EXPECT_EQ(logs_in_stock(), 2);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_TRUE(at_finish.empty());
    EXPECT_TRUE(events(received(), CRAFT_FINISH_EVENT).empty());
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
}

// ---------------------------------------------------------------------------------------------
// Hunting

class HuntRoad : public RoadWorld {
protected:
    // A world animal standing at the position, stored in the east group, which these tests never
    // step: it neither wanders nor moves unless the test moves it.
    template <class K>
    K* animal(u64 id, world_pos p) {
        K record;
        record.id = id;
        record.p = p;
        record.health = 30;
        record.lifecycle_state = ENTITY_STATE::NONE;
        // The record is copied into the group's storage, so the returned pointer is the one to
        // read and move; changes to the local record would be lost.
        K* stored = entity_storage_add(second->entities, record);
        register_entity_in_group(id, second);
        return stored;
    }
    // The attack node is the first child of the root's first child. The unit has a behaviour tree
    // only while it works, so call this after the start step and before the task ends.
    static AttackNodeData& attack(Brimlet* unit) {
        return attack_data(*unit->behaviour->children.front()->children.front());
    }
    static f32 distance_between(world_pos a, world_pos b) {
        f32 dx = a.x - b.x;
        f32 dy = a.y - b.y;
        return f32(std::sqrt(f64(dx * dx + dy * dy)));
    }
};

// Distance exactly 40 still counts as in range, so the hunter does not take a step. Two strikes
// kill: the first on step 241, the second 240 later, on 481. The hunter's group alone is stepped,
// though the prey is stored in the other one.
TEST_F(HuntRoad, AThirtyHealthAnimalInRangeDiesOnThe481stStepAndLeavesMeatForTheHuntersOwner) {
    struct Row {
        const char* name;
        bool cow;
        s64 meat;
    };
    // The hunter on the west chunk's last column, the animal exactly 40 units east in the next
    // group's chunk.
    const world_tile from{31, 5};
    Brimlet* hunter = place_unit(10, from);
    u64 id = 100;
    // Cow and pig differ in the meat they leave, three against two; the strikes and the length are
    // the same.
    for (const Row& row : {Row{"cow", true, 3}, Row{"pig", false, 2}}) {
        SCOPED_TRACE(row.name);
        stand(hunter, from);
        const world_pos at(hunter->p.x + 40.0f, hunter->p.y);
        Entity* prey = row.cow ? static_cast<Entity*>(animal<Cow>(id, at)) : static_cast<Entity*>(animal<Pig>(id, at));
        const world_tile prey_tile = world_to_tile(at, 0);
        ASSERT_EQ(prey_tile, world_tile(32, 5));
        HuntTask* task = add_hunt_task(manager, prey, 1);
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(hunter->taskid, task->id);
        step(*first);
        EXPECT_EQ(hunter->state, BRIMLET_STATE::HUNTING);

        std::vector<s64> strikes;
        s32 health = prey->health;
        s64 steps = step_until(
            *first,
            [&, n = s64(0)]() mutable {
                ++n;
                if (prey->health != health) strikes.push_back(n);
                health = prey->health;
                return task->state != TASK_STATE::RUNNING;
            },
            1000);
        EXPECT_EQ(steps, 481);
        EXPECT_EQ(strikes, (std::vector<s64>{241, 481}));
        EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
        EXPECT_TRUE(has_flag(prey->lifecycle_state, ENTITY_STATE::DESTROYED));
        // Compared for equality, so even a small move towards the prey would fail.
        EXPECT_EQ(hunter->p, tile_centre(from));  // struck from where it stood
        std::vector<ItemStack> meat = stacks_at(prey_tile, type_of<RawMeat>());
        ASSERT_EQ(meat.size(), 1u);
        EXPECT_EQ(meat[0].count, row.meat);
        EXPECT_EQ(meat[0].owner_id, 1u);
        std::vector<ClientPacket> assignments = events(received(), TASK_ASSIGNMENT_EVENT);
        ASSERT_EQ(assignments.size(), 1u);
        expect_task_assignment(assignments[0], type_of<HuntTask>(), hunter->id, task->id);
        // The meat goes before the next kill lands on the same tile.
        std::lock_guard lock(item_pools_mutex);
        // Without this the cow's three meat would still lie on the tile when the pig's stack is
        // counted. The guard above lasts to the end of the loop body, so the lock is released
        // before the next row steps the world.
        ASSERT_TRUE(remove_item_from_owner(meat[0].id));
        ++id;
    }
}

// A plan sets repath_timer to 0.5, and the timer then runs down, so a reading of exactly 0.5 after
// a step means that a plan was made in that step. The test uses this to tell the two causes of a
// new plan apart: first the timer with the cow at rest, then the cow's move with time left.
TEST_F(HuntRoad, TheChasePlansOnEveryTileChangeAndEveryHalfSecondAndStrikesOnlyWithinForty) {
    Brimlet* hunter = place_unit(10, {5, 5});
    Cow* cow = animal<Cow>(100, tile_centre({15, 5}));
    HuntTask* task = add_hunt_task(manager, cow, 1);
    ASSERT_NE(task, nullptr);
    step(*first);  // the start
    step(*first);
    EXPECT_EQ(attack(hunter).repath_timer, 0.5f);
    EXPECT_EQ(attack(hunter).last_target_tile, world_tile(15, 5));
    EXPECT_GT(hunter->p.x, tile_centre({5, 5}).x);

    s64 replanned = step_until(*first, [&] { return attack(hunter).repath_timer == 0.5f; }, 1000);
    // The cow has not moved, so this plan comes from the timer alone.
    EXPECT_EQ(replanned, 121);

    // Leaves the timer part of the way down. If it were still at 0.5, or had just been set again,
    // the reset below would not show that the move caused it.
    step(*first, 10);
    ASSERT_LT(attack(hunter).repath_timer, 0.5f);
    // Three tiles down. The cow's group is not stepped, so it stays there until it is struck.
    cow->p = tile_centre({15, 8});
    step(*first);
    EXPECT_EQ(attack(hunter).repath_timer, 0.5f);
    EXPECT_EQ(attack(hunter).last_target_tile, world_tile(15, 8));
    ASSERT_FALSE(hunter->path.empty());
    // The path keeps its goal at the front, which is why the cow's new tile is expected there and
    // not the hunter's next tile.
    EXPECT_EQ(hunter->path.front(), world_tile(15, 8));

    std::vector<f32> struck_at;
    s32 health = cow->health;
    s64 ended = step_until(
        *first,
        [&] {
            // Measured in the step of the blow itself, with the hunter where it stood when that
            // step ended.
            if (cow->health != health) struck_at.push_back(distance_between(hunter->p, cow->p));
            health = cow->health;
            return task->state != TASK_STATE::RUNNING;
        },
        5000);
    ASSERT_LE(ended, 5000);
    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
    ASSERT_EQ(struck_at.size(), 2u);
    for (f32 distance : struck_at) EXPECT_LE(distance, 40.0f);
    EXPECT_EQ(stacks_at(world_tile(15, 8), type_of<RawMeat>()).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Hauling to a building site

TEST_F(RoadWorld, ASiteNeedingLogsGetsThemFromAUnitThatWalksToThemAndThenToTheSite) {
    // The unit, the logs and the site are on three different tiles, so the places of pick-up and
    // delivery show that both walks were made.
    const world_tile logs_tile{8, 3};
    const world_tile site_tile{12, 9};
    Brimlet* unit = place_unit(10, {2, 2});
    ItemSpawnResult logs = attach_item_to_group(first, create_item_stack(type_of<Log>(), 10, 0, 1), logs_tile, false);
    ASSERT_TRUE(logs.ok);
    Wall* wall = placed<Wall>(spawn_wall(1, site_tile));
    ASSERT_NE(wall, nullptr);
    // The count at the end rests on this: the wall wants 16 logs and ten are on offer.
    ASSERT_EQ(wall->needed_materials[0].material, type_of<Log>());
    ASSERT_EQ(wall->needed_materials[0].amount, 16);
    (void)received();

    // With true the missing material is hauled first. The unit is given the haul child, not the
    // build task.
    BuildTask* build = add_build_task(manager, site_tile, wall->id, 1, true);
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(build->children.size(), 1u);
    Task* haul = get_task(build->children.front());
    ASSERT_NE(haul, nullptr);
    ASSERT_EQ(haul->task_type, type_of<BuildsiteHaulTask>());
    EXPECT_EQ(unit->taskid, haul->id);
    EXPECT_EQ(static_cast<BuildsiteHaulTask*>(haul)->itemid, logs.id);
    const task_id haul_id = haul->id;
    step(*first);
    EXPECT_EQ(unit->state, BRIMLET_STATE::HAULING);

    // A negative x means not seen yet, so each tile is recorded once, on the first step where its
    // condition holds.
    world_tile picked_up_on{-1, -1};
    world_tile delivered_on{-1, -1};
    s64 hauled = step_until(
        *first,
        [&] {
            if (picked_up_on.x < 0 && get_item_owner(logs.id).owner == make_entity_owner(u64(unit->id)))
                picked_up_on = tile_of(unit);
            // The wall's need drops from 16 in the step that hands over the logs, so the unit's
            // tile in that step is where it delivered.
            if (delivered_on.x < 0 && wall->needed_materials[0].amount != 16) delivered_on = tile_of(unit);
            return haul->state != TASK_STATE::RUNNING;
        },
        5000);
    ASSERT_LE(hauled, 5000);
    EXPECT_EQ(haul->state, TASK_STATE::COMPLETED);
    EXPECT_EQ(picked_up_on, logs_tile);
    EXPECT_EQ(delivered_on, site_tile);
    // 16 needed less the 10 delivered.
    EXPECT_EQ(wall->needed_materials[0].amount, 6);
    EXPECT_TRUE(stacks_at(logs_tile, type_of<Log>()).empty());
    EXPECT_FALSE(brimlet_has_cargo(unit));
    std::vector<ClientPacket> assignments = events(received(), TASK_ASSIGNMENT_EVENT);
    // At least one, not exactly one: the wall still wants six logs when the haul ends. The haul's
    // assignment has to be the first.
    ASSERT_GE(assignments.size(), 1u);
    expect_task_assignment(assignments[0], type_of<BuildsiteHaulTask>(), unit->id, haul_id);
}

// ---------------------------------------------------------------------------------------------
// Shut-down with work under way

// The leak checker of the sanitizer builds would see a tree or a task left behind here.
TEST_F(RoadWorld, AWorldEndedAsShutDownEndsItWhileAUnitFellsATreeLeavesNothingBehind) {
    Brimlet* unit = place_unit(10, {5, 5});
    Tree* tree = placed<Tree>(spawn_tree(0, {5, 5}));
    ASSERT_NE(add_woodcut_task(manager, {5, 5}, tree->id, 1), nullptr);
    // One step starts the task and 29 strike. Bare-handed felling takes 100, so the tree still
    // stands and the task is still running.
    step(*first, 30);
    ASSERT_NE(unit->behaviour, nullptr);
    ASSERT_EQ(unit->state, BRIMLET_STATE::WOODCUTTING);
    ASSERT_GT(tree->health, 0);
    // Called straight from the work, with no finalize_finished_tasks before it, so the unit's
    // behaviour tree and the running task are both still alive when the world is taken down.
    reset_tilemap_record();
    clear_players();
    EXPECT_EQ(get_brimlet_raw(10), nullptr);
    EXPECT_EQ(get_player(1), nullptr);
}

}  // namespace
}  // namespace behaviour_tests
