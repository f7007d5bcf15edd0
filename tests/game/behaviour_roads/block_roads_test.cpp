// The block work roads, from the creator that queues the task to the task's removal: felling
// bare-handed, with an equipped axe and with an axe that lies elsewhere; building, sowing,
// reaping, gathering and mining. Each unit stands on the work tile unless the road walks.
#include <functional>
#include <string>
#include <vector>

#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/item/axe.h"
#include "game/item/berry.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/task/build_task.h"
#include "game/task/gather_task.h"
#include "game/task/mine_ore_task.h"
#include "game/task/reap_task.h"
#include "game/task/sow_task.h"
#include "game/task/task_lifecycle.h"
#include "game/task/wood_cut_task.h"
#include "tests/game/behaviour_roads/road_world.h"

namespace behaviour_tests {
namespace {

using BlockRoads = RoadWorld;

// Both rows run one unit and one sequence of steps, and differ in the axe alone. The first step
// starts the task without a blow, so a bare-handed felling ends on step 1 + 100 = 101 and an axe
// felling on step 1 + 50 = 51. The tree has 100 health, so the axe halves the time.
TEST_F(BlockRoads, FellingTakes100StepsBareHandedAnd50WithAnEquippedAxeThenTheTreeLies64LogsAndTheTaskGoes) {
    struct Row {
        const char* name;
        bool equipped;
        // Counted after the start step; the last of them completes the task.
        s64 work_steps;
    };
    // The order matters. The second row equips the unit and nothing takes the axe off it again, so
    // a bare-handed row placed after it would find the axe still in hand.
    const Row rows[] = {{"no axe anywhere", false, 100}, {"axe equipped", true, 50}};
    Brimlet* unit = place_unit(10, {2, 2});
    world_tile tile{5, 5};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts the unit on the tree's tile, so no step goes on walking and the count is work
        // alone.
        stand(unit, tile);
        if (row.equipped) {
            // An equipped axe takes two settings: the item is owned by the unit, and
            // equipped_tool_id names it. Both are made before the task is queued, because the tool
            // claim is checked straight after the creator returns.
            ItemSpawnResult axe = attach_item_to_owner(make_entity_owner(u64(unit->id)),
                                                       create_item_stack(type_of<Axe>(), 1, 0, 1), tile, false);
            ASSERT_TRUE(axe.ok);
            unit->equipped_tool_id = axe.id;
        }
        Tree* tree = placed<Tree>(spawn_tree(0, tile));
        ASSERT_NE(tree, nullptr);
        (void)received();

        // The creator also notifies, so the task is already assigned before any step runs. The
        // packets of the set-up were drained just above, which leaves this road's own for the
        // counts at the end.
        WoodCutTask* task = add_woodcut_task(manager, tile, tree->id, 1);
        ASSERT_NE(task, nullptr);
        // Copied now, because the task can no longer be looked up once finalize_finished_tasks has
        // run, and the id is still needed then.
        const task_id id = task->id;
        EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
        EXPECT_EQ(unit->taskid, id);
        EXPECT_EQ(task->claimed_tool_id, item_id(0));  // an equipped axe needs no claim

        step(*first);  // the start only
        EXPECT_EQ(task->state, TASK_STATE::RUNNING);
        EXPECT_EQ(unit->state, BRIMLET_STATE::WOODCUTTING);
        EXPECT_EQ(tree->health, 100);
        // Stops one step short of the end: 99 steps bare-handed, 49 with the axe. Together with
        // the single step below it pins the length from both sides, so a felling one step too fast
        // or too slow fails.
        step(*first, row.work_steps - 1);
        EXPECT_EQ(task->state, TASK_STATE::RUNNING);
        EXPECT_GT(tree->health, 0);
        step(*first);
        EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
        EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
        EXPECT_EQ(unit->taskid, task_id(0));
        EXPECT_EQ(unit->behaviour, nullptr);
        // The tree's own rule fells it in the same step, after the units.
        EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
        std::vector<ItemStack> logs = stacks_at(tile, type_of<Log>());
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].count, 64);

        // A completed task stays readable until this call, which is why its state could be checked
        // above. The pointer must not be used after it.
        EXPECT_EQ(finalize_finished_tasks(), 1);
        EXPECT_EQ(get_task(id), nullptr);
        // Drained once and filtered twice. The assignment and the removal both come out of this
        // one list.
        std::vector<ClientPacket> got = received();
        std::vector<ClientPacket> assignments = events(got, TASK_ASSIGNMENT_EVENT);
        ASSERT_EQ(assignments.size(), 1u);
        expect_task_assignment(assignments[0], type_of<WoodCutTask>(), unit->id, id);
        std::vector<ClientPacket> gone = replications(got, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
        ASSERT_EQ(gone.size(), 1u);
        // The task's id is the last eight bytes of the DESTROY body, so it is read from the end.
        EXPECT_EQ(test_support::read_le<u64>(gone[0].body, gone[0].body.size() - 8), u64(id));
        // The next row works four tiles east, on (9,5) after (5,5), so the first row's 64 logs are
        // not counted with its own.
        tile = world_tile(tile.x + 4, tile.y);
    }
}

// The axe lies four rows off the line from the start to the tree, so a unit that went straight to
// the tree would not pass over it. The road is followed in two stretches: up to the step that
// equips the axe, then up to the step that ends the task.
TEST_F(BlockRoads, AClaimedAxeLyingElsewhereIsFetchedAndEquippedBeforeTheTreeIsFelledWithIt) {
    const world_tile start{2, 8};
    const world_tile axe_tile{9, 12};
    const world_tile tree_tile{14, 8};
    Brimlet* unit = place_unit(10, start);
    ItemSpawnResult axe = spawn_axe(1, axe_tile);
    ASSERT_TRUE(axe.ok);
    Tree* tree = placed<Tree>(spawn_tree(0, tree_tile));
    (void)received();

    WoodCutTask* task = add_woodcut_task(manager, tree_tile, tree->id, 1);
    ASSERT_NE(task, nullptr);
    const task_id id = task->id;
    // The creator claims the axe for this task at once, while it still lies on its tile. In the
    // test above an equipped axe left this field zero.
    EXPECT_EQ(task->claimed_tool_id, axe.id);
    step(*first);
    // The unit counts as woodcutting from the start step on, though it still has to fetch the axe.
    EXPECT_EQ(unit->state, BRIMLET_STATE::WOODCUTTING);
    std::vector<ClientPacket> assignments = events(received(), TASK_ASSIGNMENT_EVENT);
    ASSERT_EQ(assignments.size(), 1u);
    expect_task_assignment(assignments[0], type_of<WoodCutTask>(), unit->id, id);

    // The walk to the axe, which the unit takes up where it lies.
    s64 walked = step_until(*first, [&] { return unit->equipped_tool_id != 0; }, 5000);
    // step_until gives limit + 1 when its condition never held, so 5001 here means the axe was not
    // reached.
    ASSERT_LE(walked, 5000);
    EXPECT_EQ(unit->equipped_tool_id, axe.id);
    EXPECT_EQ(tile_of(unit), axe_tile);
    // Taking the axe up changes its owner as well as the unit's equipped id.
    EXPECT_EQ(get_item_owner(axe.id).owner, make_entity_owner(u64(unit->id)));
    EXPECT_EQ(tree->health, 100);

    // Then the tree, struck only once the unit stands on its tile, two health a blow.
    std::vector<world_tile> struck_from;
    // The last health seen. The condition runs after each step, so a difference from this value
    // means a blow landed in that very step.
    s32 health = tree->health;
    s64 felled = step_until(
        *first,
        [&] {
            if (tree->health != health) struck_from.push_back(tile_of(unit));
            health = tree->health;
            return task->state != TASK_STATE::RUNNING;
        },
        5000);
    ASSERT_LE(felled, 5000);
    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
    // 100 health at two a blow makes 50 blows. Comparing with 50 copies of the tree's tile checks
    // the number of blows and the place of each one together.
    EXPECT_EQ(struck_from, std::vector<world_tile>(50, tree_tile));
    EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    ASSERT_EQ(stacks_at(tree_tile, type_of<Log>()).size(), 1u);
    EXPECT_EQ(unit->equipped_tool_id, axe.id);  // the unit keeps its axe
    EXPECT_EQ(finalize_finished_tasks(), 1);
    EXPECT_EQ(replications(received(), REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK).size(), 1u);
}

// A road of block work: the block placed, the task its creator queued, the steps of work after
// the start, and what the work leaves.
struct WorkRoad {
    const char* name;
    // Places the block in the state the work needs, then queues the task on it.
    std::function<Task*(RoadWorld&, TaskManager*, world_tile)> queue;
    BRIMLET_STATE state;
    s64 work_steps;
    // Called after the task completes and before it is finalized, so the Task it receives can
    // still be read.
    std::function<void(world_tile, const Task&)> check;
};

// One unit takes the five roads in turn, each on a tile four further east, from (4,4) to (20,4).
// The loop holds what they share: assignment, the start, the exact length, the packets and the
// removal. The table holds what differs.
TEST_F(BlockRoads, BuildingSowingReapingGatheringAndMiningTakeTheirStepsAndLeaveTheirYield) {
    const WorkRoad roads[] = {
        {"building",
         [](RoadWorld&, TaskManager* m, world_tile t) -> Task* {
             Wall* wall = placed<Wall>(spawn_wall(1, t));
             // With false the unit is given the build task itself and needs no logs brought; the
             // hauling test passes true and gets a haul child.
             return add_build_task(m, t, wall->id, 1, false);
         },
         BRIMLET_STATE::BUILDING, 2400,
         [](world_tile t, const Task& task) {
             Block* wall = get_block_from_chunk_raw(t, static_cast<const BuildTask&>(task).blockid);
             ASSERT_NE(wall, nullptr);
             EXPECT_EQ(wall->build_progress, 1.0f);
             EXPECT_FALSE(has_flag(wall->state, BLOCK_STATE::BUILDING));
         }},
        {"sowing",
         [](RoadWorld&, TaskManager* m, world_tile t) -> Task* {
             Wheat* field = placed<Wheat>(spawn_wheat(1, t));
             return add_sow_task(m, t, field->id, 1);
         },
         BRIMLET_STATE::SOWING, 480,
         [](world_tile t, const Task& task) {
             const Wheat* field = get_wheat_from_chunk(t, static_cast<const SowTask&>(task).wheatid);
             ASSERT_NE(field, nullptr);
             EXPECT_EQ(field->wheatstate, WHEAT_STATE::GROWING);
             EXPECT_FALSE(has_flag(field->state, BLOCK_STATE::BUILDING));
         }},
        {"reaping",
         [](RoadWorld&, TaskManager* m, world_tile t) -> Task* {
             Wheat* field = placed<Wheat>(spawn_wheat(1, t));
             // A spawned field still carries the BUILDING flag, which sowing would clear. Clearing
             // it and setting GROWN by hand skips both the sowing and the growth.
             clear_building(*field);
             field->wheatstate = WHEAT_STATE::GROWN;
             return add_reap_task(m, t, field->id, 1);
         },
         BRIMLET_STATE::REAPING, 1,
         [](world_tile t, const Task&) {
             std::vector<ItemStack> wheat = stacks_at(t, type_of<ItemWheat>());
             ASSERT_EQ(wheat.size(), 1u);
             EXPECT_EQ(wheat[0].count, 16);
             EXPECT_EQ(wheat[0].owner_id, 1u);
         }},
        {"gathering",
         [](RoadWorld&, TaskManager* m, world_tile t) -> Task* {
             Bush* bush = placed<Bush>(spawn_bush(0, t));
             bush->bushstate = BUSH_STATE::GROWN;
             return add_gather_task(m, t, bush->id, 1);
         },
         BRIMLET_STATE::GATHERING, 1,
         [](world_tile t, const Task&) {
             // The berries land one tile off diagonally, not under the bush: for the bush on
             // (16,4) they are looked for on (17,5).
             EXPECT_TRUE(stacks_at(t, type_of<Berry>()).empty());
             std::vector<ItemStack> berries = stacks_at(world_tile(t.x + 1, t.y + 1), type_of<Berry>());
             ASSERT_EQ(berries.size(), 1u);
             EXPECT_EQ(berries[0].count, 16);
             EXPECT_EQ(berries[0].owner_id, 1u);
         }},
        {"mining",
         [](RoadWorld&, TaskManager* m, world_tile t) -> Task* {
             IronOre* ore = placed<IronOre>(spawn_iron_ore(0, t));
             return add_mine_ore_task(m, t, ore->id, 1);
         },
         BRIMLET_STATE::MINING, 100,
         [](world_tile t, const Task&) { EXPECT_EQ(stacks_at(t, type_of<IronOreItem>()).size(), 1u); }},
    };
    Brimlet* unit = place_unit(10, {2, 2});
    world_tile tile{4, 4};
    for (const WorkRoad& road : roads) {
        SCOPED_TRACE(road.name);
        stand(unit, tile);
        (void)received();
        Task* task = road.queue(*this, manager, tile);
        ASSERT_NE(task, nullptr);
        const task_id id = task->id;
        const Type kind = task->task_type;
        ASSERT_EQ(unit->taskid, id);
        step(*first);
        EXPECT_EQ(unit->state, road.state);
        EXPECT_EQ(task->state, TASK_STATE::RUNNING);
        // Reaping and gathering have one work step, so this asks for zero steps and the check
        // after it sees the task as the start left it.
        step(*first, road.work_steps - 1);
        EXPECT_EQ(task->state, TASK_STATE::RUNNING);
        step(*first);
        EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
        EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
        // Must come before finalize_finished_tasks, since the building and sowing checks read the
        // block's id out of the task.
        road.check(tile, *task);
        EXPECT_EQ(finalize_finished_tasks(), 1);
        std::vector<ClientPacket> got = received();
        std::vector<ClientPacket> assignments = events(got, TASK_ASSIGNMENT_EVENT);
        ASSERT_EQ(assignments.size(), 1u);
        expect_task_assignment(assignments[0], kind, unit->id, id);
        EXPECT_EQ(replications(got, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK).size(), 1u);
        tile = world_tile(tile.x + 4, tile.y);
    }
}

}  // namespace
}  // namespace behaviour_tests
