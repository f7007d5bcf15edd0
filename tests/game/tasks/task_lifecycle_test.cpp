// The life of a task after its assignment: start, completion, cancellation through the tree,
// the claims it gives back, the units it frees and the per-frame finalization.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/block/wall.h"
#include "game/outbox.h"
#include "game/server/database.h"
#include "game/server/server.h"
#include "game/task/task_assign.h"
#include "game/task/task_lifecycle.h"
#include "tests/game/tasks/task_world_units.h"
#include "tests/support/connected_world.h"

namespace task_tests {
namespace {

// Fixture for the tests below. Its helpers build a craft tree, link a unit to a task and read or
// set item stacks. They clear the dirty marks of units and stacks, so a mark seen later comes from
// the call under test.
class TaskLifecycle : public TaskWorldWithUnits {
protected:
    // A craft root of player 1 with two input hauls.
    struct CraftTree {
        CraftTask* root;
        CraftHaulTask* first;
        CraftHaulTask* second;
    };
    // The root goes in first because each haul is added under root->id. The hauls are listed as
    // first, then second, and the log order expected by the cancellation and finalization tests
    // rests on that. Each call adds another tree to alice, so a loop that calls it gets separate
    // trees.
    CraftTree craft_tree(world_tile at = {4, 4}) {
        CraftTask* root = task_add_root(*alice, new_task<CraftTask>(1, at));
        CraftHaulTask* a = task_add_child(*alice, root->id, new_task<CraftHaulTask>(1, at));
        CraftHaulTask* b = task_add_child(*alice, root->id, new_task<CraftHaulTask>(1, at));
        return {root, a, b};
    }

    // A unit at work on the task, as its step leaves it.
    static void put_to_work(Task* task, Brimlet* unit) {
        // The real assignment links both sides, the unit's task id and the task's unit id. Only
        // the step from there to RUNNING and HAULING is set by hand. In a void helper a failed
        // ASSERT leaves just the helper, so the calling test goes on.
        ASSERT_TRUE(task_assign(task, unit));
        task->state = TASK_STATE::RUNNING;
        unit->state = BRIMLET_STATE::HAULING;
        unit->dirty = false;
    }

    // A new stack at the tile; carried by the unit when one is given.
    static item_id stack_at(Type kind, world_tile tile, Brimlet* carrier = nullptr) {
        ItemSpawnResult spawned = spawn_item_of_kind(kind, tile, 3, 1);
        // EXPECT rather than ASSERT, because gtest's ASSERT returns without a value and cannot be
        // used in a function that returns an item_id.
        EXPECT_TRUE(spawned.ok);
        if (carrier) {
            // The stack is spawned on the ground and then handed to the unit, so the carrier must
            // still count as present here. Tests that need a vanished carrier flag it afterwards.
            EXPECT_TRUE(move_item_between_owners(spawned.id, make_entity_owner(carrier->id), item_move_keep_tile()));
        }
        return spawned.id;
    }

    // Returns a copy taken under the pool mutex, so callers can compare fields without holding the
    // lock. An unknown id records a failure and yields a default stack instead of dereferencing
    // null.
    static ItemStack stack_copy(item_id id) {
        std::lock_guard items(item_pools_mutex);
        ItemStack* stack = get_item_raw(id);
        EXPECT_NE(stack, nullptr);
        return stack ? *stack : ItemStack{};
    }
    static void set_stack_state(item_id id, ITEM_STATE state) {
        std::lock_guard items(item_pools_mutex);
        ItemStack* stack = get_item_raw(id);
        ASSERT_NE(stack, nullptr);
        stack->state = state;
        // Spawning and moving may have marked the stack. Cleared here, the mark tells whether the
        // release wrote to it.
        stack->dirty = false;
    }

    // Builds the line from the task's present fields, so the task must still be stored. That holds
    // after a cancellation, since records stay until the finalization removes them.
    static std::string cancel_line(const Task* task, const char* reason) {
        return format("task.cancel id=% type=% owner=% reason=%", task->id, task->task_type, task->owner_id, reason);
    }
};

// The cancellation starts at the second haul, climbs to the root and comes back down: children in
// list order, the root last. The haul that started it is cancelled in its place in the list, not
// first.
TEST_F(TaskLifecycle, AFailingChildCancelsItsWholeTreeFromTheRootChildrenFirst) {
    CraftTree tree = craft_tree();
    // A haul that finished earlier in the frame is cancelled again with its tree and keeps what
    // it no longer claims; an id that names no task is logged and dropped.
    item_id spare_axe = spawn_axe(1, {6, 6}).id;
    // RESERVED is the state a release would turn into NONE, so finding it unchanged at the end
    // shows that the axe was left alone.
    set_stack_state(spare_axe, ITEM_STATE::RESERVED);
    task_set_finished_state(*tree.first, TASK_STATE::COMPLETED);
    // The claim is set after the task has finished, so nothing has released it yet. If cancelling
    // an already finished task released claims again, it would free an axe that someone else may
    // have reserved by now.
    tree.first->claimed_tool_id = spare_axe;
    const task_id gone = 9999;
    // Put between the two hauls, making the list first, 9999, second. The missing child line must
    // therefore appear between their two cancel lines, which shows that the walk goes on past an
    // id it cannot find.
    tree.root->children.insert(tree.root->children.begin() + 1, gone);

    LogCapture log;
    task_cancel(tree.second, "no path", 0);

    // The whole log is compared, so an extra, repeated or reordered line fails too. The dependency
    // line comes before the cancel lines because the climb to the root happens first.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  format("task.cancel dependency id=% parent=% reason=no path", tree.second->id, tree.root->id),
                  cancel_line(tree.first, "no path"),
                  format("task.cancel missing child id=% parent=% reason=no path", gone, tree.root->id),
                  cancel_line(tree.second, "no path"),
                  cancel_line(tree.root, "no path"),
              }));
    for (Task* task : std::initializer_list<Task*>{tree.root, tree.first, tree.second}) {
        EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
        EXPECT_FALSE(task->dirty);
    }
    // The walk also takes the id without a task out of the list, while the cancelled hauls stay
    // listed until they are finalized.
    EXPECT_EQ(tree.root->children, (std::vector<task_id>{tree.first->id, tree.second->id}));
    EXPECT_EQ(stack_copy(spare_axe).state, ITEM_STATE::RESERVED);
    EXPECT_EQ(tree.first->claimed_tool_id, spare_axe);
}

// Covers the two conditions for climbing: the call does not come from the parent, and the parent
// id finds a stored task. The flag keeps a parent that is cancelling its children from being
// cancelled again by each of them.
TEST_F(TaskLifecycle, ACancellationClimbsOnlyWithoutFromParentAndOnlyToAStoredParent) {
    struct Case {
        const char* name;
        bool from_parent;
        bool parent_stored;
        bool root_cancelled;
    };
    const Case cases[] = {
        {"escalates", false, true, true},
        {"from the parent: never looks up", true, true, false},
        {"missing parent: cancelled alone", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CraftTree tree = craft_tree();
        // Only the child's link is broken. The root still lists the haul, so the lookup by
        // parent_id is what decides whether the cancellation climbs.
        if (!c.parent_stored) tree.second->parent_id = 9999;
        LogCapture log;
        // The internal call is used because it exposes from_parent, which task_cancel does not
        // take.
        task_cancel_internal(tree.second, "why", 0, c.from_parent);
        EXPECT_EQ(tree.second->state, TASK_STATE::CANCELLED);
        // QUEUED is the state both tasks got when they were added, so in the rows without a climb
        // this means they were not touched.
        EXPECT_EQ(tree.root->state, c.root_cancelled ? TASK_STATE::CANCELLED : TASK_STATE::QUEUED);
        EXPECT_EQ(tree.first->state, c.root_cancelled ? TASK_STATE::CANCELLED : TASK_STATE::QUEUED);
        EXPECT_EQ(log.count_starting("task.cancel dependency"), c.root_cancelled ? 1 : 0);
        if (!c.root_cancelled) {
            // One line in total: without a climb neither a dependency line nor a line for the
            // sibling or the root appears, even when the parent is missing.
            EXPECT_EQ(log.texts(), std::vector<std::string>{cancel_line(tree.second, "why")});
        }
    }
}

TEST_F(TaskLifecycle, EveryUnitStillHoldingATaskOfTheTreeIsFreedAndNothingStaysHeld) {
    CraftTree tree = craft_tree();
    // A third unit of player 1 was recorded on the root and has moved on to other work since.
    Brimlet* moved_on = place(*first, 13, 1);
    WoodCutTask* other = task_add_root(*alice, new_task<WoodCutTask>(1, {2, 2}));
    put_to_work(tree.first, early);
    put_to_work(tree.second, late);
    put_to_work(other, moved_on);
    // The root now names a unit whose taskid is that of the other task. A unit may be freed only
    // if it still points back at the cancelled task, otherwise this cancellation would pull it off
    // its new work.
    tree.root->assigned_brimlet_id = moved_on->id;

    // Only early is passed in. The second unit has to be found through the record of the second
    // haul once the cancellation has climbed to the root and come down again.
    task_cancel(tree.first, "no path", early->id);

    for (Brimlet* unit : {early, late}) {
        SCOPED_TRACE(u64(unit->id));
        EXPECT_FALSE(unit->assigned);
        EXPECT_EQ(unit->taskid, 0u);
        EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
        // put_to_work left the unit clean, so the mark was set by the freeing.
        EXPECT_TRUE(unit->dirty);
    }
    // All of the unit's side is unchanged, and the task it really works on keeps running.
    EXPECT_TRUE(moved_on->assigned);
    EXPECT_EQ(moved_on->taskid, other->id);
    EXPECT_EQ(moved_on->state, BRIMLET_STATE::HAULING);
    EXPECT_EQ(other->state, TASK_STATE::RUNNING);
    // The records keep who worked on them; no unit holds any of them.
    EXPECT_EQ(tree.first->assigned_brimlet_id, early->id);
    EXPECT_EQ(tree.second->assigned_brimlet_id, late->id);
    for (Task* task : std::initializer_list<Task*>{tree.root, tree.first, tree.second})
        EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
}

// Runs each carrying kind against each placement of its stack. The placement decides where the
// stack ends up and the kind decides which fields are reset, so the two are checked apart:
// check_reset for the task, the code after it for the stack.
TEST_F(TaskLifecycle, ReleasingAHaulDropsTheCarriedStackAndUnreservesALyingOne) {
    enum class Where { CARRIED, CARRIED_BY_GONE_UNIT, LYING, DESTROYED };
    struct Case {
        const char* name;
        Where where;
    };
    const Case placements[] = {
        {"carried", Where::CARRIED},
        {"carried by a unit that is gone", Where::CARRIED_BY_GONE_UNIT},
        {"lying", Where::LYING},
        {"destroyed", Where::DESTROYED},
    };
    // Each carrying kind: the task made with its stack and what it must look like afterwards.
    struct Kind {
        const char* name;
        // Called once the stack is in place, so the task is created around an existing item.
        // std::function lets the lambdas capture alice and site by reference, which is fine as the
        // table does not outlive the test.
        std::function<Task*(item_id)> make;
        std::function<void(Task*)> check_reset;
    };
    const world_tile site{7, 3};
    const Kind kinds[] = {
        {"stockpile haul",
         [&](item_id id) {
             StockpileHaulTask task = new_task<StockpileHaulTask>(1, site);
             task.itemid = id;
             task.haul_state = HAUL_STATE::HAULING;
             return static_cast<Task*>(task_add_root(*alice, task));
         },
         [](Task* task) { EXPECT_EQ(static_cast<StockpileHaulTask*>(task)->haul_state, HAUL_STATE::HAULING); }},
        {"site haul",
         [&](item_id id) {
             // A site haul is a child task, so it needs a build root to hang under. The craft haul
             // below gets a craft root for the same reason.
             BuildTask* build = task_add_root(*alice, new_task<BuildTask>(1, site));
             BuildsiteHaulTask task = new_task<BuildsiteHaulTask>(1, site);
             task.itemid = id;
             // Set along with the item id so that the check can see both cleared. A haul that kept
             // either would go on believing that it has an item.
             task.has_found_item = true;
             task.haul_state = HAUL_STATE::HAULING;
             return static_cast<Task*>(task_add_child(*alice, build->id, task));
         },
         [](Task* task) {
             auto* haul = static_cast<BuildsiteHaulTask*>(task);
             EXPECT_EQ(haul->itemid, 0u);
             EXPECT_FALSE(haul->has_found_item);
             EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
         }},
        {"craft haul",
         [&](item_id id) {
             CraftTask* craft = task_add_root(*alice, new_task<CraftTask>(1, site));
             CraftHaulTask task = new_task<CraftHaulTask>(1, site);
             task.itemid = id;
             task.has_found_item = true;
             task.haul_state = HAUL_STATE::GRABBING;
             return static_cast<Task*>(task_add_child(*alice, craft->id, task));
         },
         [](Task* task) {
             auto* haul = static_cast<CraftHaulTask*>(task);
             EXPECT_EQ(haul->itemid, 0u);
             EXPECT_FALSE(haul->has_found_item);
             EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
         }},
        {"deposit",
         [&](item_id id) {
             ExchangeDepositTask task = new_task<ExchangeDepositTask>(1, site);
             task.itemid = id;
             task.haul_state = HAUL_STATE::HAULING;
             return static_cast<Task*>(task_add_root(*alice, task));
         },
         [](Task* task) { EXPECT_EQ(static_cast<ExchangeDepositTask*>(task)->haul_state, HAUL_STATE::START); }},
    };
    // The three tiles, under the unit, the site and elsewhere, are kept apart so that the final
    // position tells which rule placed the stack.
    const world_tile under_unit = world_to_tile(early->p, 0);
    const world_tile elsewhere{3, 9};
    for (const Kind& kind : kinds) {
        for (const Case& c : placements) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            // Takes away the DESTROYED flag left by the round with the vanished carrier. Without
            // this the next kind's carried case would start with a unit that counts as gone.
            early->lifecycle_state = ENTITY_STATE::NONE;
            bool carried = c.where == Where::CARRIED || c.where == Where::CARRIED_BY_GONE_UNIT;
            item_id id = stack_at(type_of<Log>(), elsewhere, carried ? early : nullptr);
            // Done after the spawn and the move because it also clears the dirty mark those steps
            // may have left.
            set_stack_state(id, c.where == Where::DESTROYED ? ITEM_STATE::DESTROYED_AND_RESERVED : ITEM_STATE::RESERVED);
            // The flag comes after the handover, so the stack is still owned by a unit that no
            // longer counts as present.
            if (c.where == Where::CARRIED_BY_GONE_UNIT) early->lifecycle_state |= ENTITY_STATE::DESTROYED;
            Task* task = kind.make(id);

            task_release_item_claim(task);

            kind.check_reset(task);
            ItemStack after = stack_copy(id);
            // A destroyed stack is left as it is, its reservation included. The clean mark shows
            // that it was not even written to, and there is no ground position to check.
            if (c.where == Where::DESTROYED) {
                EXPECT_EQ(after.state, ITEM_STATE::DESTROYED_AND_RESERVED);
                EXPECT_FALSE(after.dirty);
                continue;
            }
            EXPECT_EQ(after.state, ITEM_STATE::NONE);
            ItemOwnerLookup owner = get_item_owner(id);
            ASSERT_TRUE(owner.found);
            EXPECT_EQ(owner.owner.kind, OWNER_KIND::CHUNK_GROUP);
            // A carried stack falls under its unit. With the unit gone there is no position to
            // trust, so it goes to the task's own location, {7, 3}. A lying stack is not moved and
            // stays at {3, 9}.
            world_tile expected = c.where == Where::CARRIED               ? under_unit
                                  : c.where == Where::CARRIED_BY_GONE_UNIT ? site
                                                                           : elsewhere;
            EXPECT_EQ(get_item_pos(id).pos, expected);
            // A lying stack only loses its reservation, so the dirty mark is what records the
            // change. For the dropped ones the new owner and tile already show it.
            if (c.where == Where::LYING) {
                EXPECT_TRUE(after.dirty);
            }
            // The merge into a stack already on the tile would hide what happened to this one.
            EXPECT_TRUE(remove_item_from_owner(id));
        }
    }
    early->lifecycle_state = ENTITY_STATE::NONE;
}

TEST_F(TaskLifecycle, FreeingAUnitDropsItsCargoButKeepsItsEquippedTool) {
    WoodCutTask* cut = task_add_root(*alice, new_task<WoodCutTask>(1, {2, 2}));
    put_to_work(cut, early);
    item_id axe = spawn_axe(1, {1, 1}).id;
    // The axe and the cargo have the same owner, the unit. What tells them apart when the unit is
    // freed is equipped_tool_id, set just below.
    ASSERT_TRUE(move_item_between_owners(axe, make_entity_owner(early->id), item_move_keep_tile()));
    set_stack_state(axe, ITEM_STATE::RESERVED);
    early->equipped_tool_id = axe;
    // The claim belongs to the task and the equipment to the unit. Completing must give up the
    // claim without taking the tool out of the unit's hands.
    cut->claimed_tool_id = axe;
    item_id cargo = stack_at(type_of<Log>(), {5, 5}, early);

    LogCapture log;
    task_complete(cut, early->id);

    // Freed, the unit looks for its next task at once.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               format("task.complete id=% type=% owner=1 brimlet=%", cut->id, cut->task_type, early->id),
                               format("brimlet_seek_task: brimlet=% no suitable task in queue (count=0)", early->id)}));
    EXPECT_EQ(cut->state, TASK_STATE::COMPLETED);
    EXPECT_FALSE(cut->dirty);
    EXPECT_EQ(cut->claimed_tool_id, 0u);
    ItemStack tool = stack_copy(axe);
    // Free for other tasks to claim again, yet still owned by the unit.
    EXPECT_EQ(tool.state, ITEM_STATE::NONE);
    EXPECT_TRUE(tool.dirty);
    EXPECT_EQ(get_item_owner(axe).owner, make_entity_owner(early->id));
    EXPECT_EQ(get_item_owner(cargo).owner.kind, OWNER_KIND::CHUNK_GROUP);
    // The cargo was spawned at {5, 5} but lands on the unit's own tile.
    EXPECT_EQ(get_item_pos(cargo).pos, world_to_tile(early->p, 0));
    EXPECT_FALSE(early->assigned);
    EXPECT_EQ(early->taskid, 0u);
    EXPECT_EQ(early->state, BRIMLET_STATE::IDLE);

    // A destroyed unit is not touched, whatever it holds.
    WoodCutTask* next = task_add_root(*alice, new_task<WoodCutTask>(1, {2, 2}));
    put_to_work(next, late);
    item_id kept = stack_at(type_of<Log>(), {5, 5}, late);
    // Flagged only after the assignment and the cargo are in place, so there is something that the
    // call could wrongly undo.
    late->lifecycle_state |= ENTITY_STATE::DESTROYED;
    // Called directly, without finishing the task, to test the freeing step alone.
    task_clear_brimlet_assignment(next, 0);
    EXPECT_TRUE(late->assigned);
    EXPECT_EQ(late->taskid, next->id);
    EXPECT_EQ(get_item_owner(kept).owner, make_entity_owner(late->id));
}

// In the first round only the missing exchange stands in the way, in the second the assets are
// spent as well. Either way the release must come back without touching the record.
TEST_F(TaskLifecycle, AWithdrawalWhoseExchangeIsGoneOrWhoseAssetsAreSpentReleasesNothing) {
    for (bool spent : {false, true}) {
        SCOPED_TRACE(spent);
        ExchangeWithdrawTask record = new_task<ExchangeWithdrawTask>(1, {3, 3});
        record.exchangeid = 4242;  // no such exchange
        record.item_type_name = "Log";
        record.amount = 5;
        record.asset_spent = spent;
        auto* task = task_add_root(*alice, record);
        task_release_item_claim(task);
        EXPECT_EQ(task->amount, 5);
        EXPECT_EQ(task->exchangeid, 4242u);
        EXPECT_EQ(task->asset_spent, spent);
    }
}

// Tries every state, including finished ones, since starting a completed or cancelled task would
// bring it back to life.
TEST_F(TaskLifecycle, OnlyAnAssignedTaskStarts) {
    using S = TASK_STATE;
    for (S state : {S::NONE, S::QUEUED, S::ASSIGNED, S::RUNNING, S::COMPLETED, S::CANCELLED}) {
        SCOPED_TRACE(int(state));
        WoodCutTask* cut = task_add_root(*alice, new_task<WoodCutTask>(1, {2, 2}));
        // Written straight into the record, so each state is reached without the side effects of
        // the calls that normally lead to it.
        cut->state = state;
        cut->assigned_brimlet_id = early->id;
        cut->dirty = false;
        LogCapture log;
        task_start(cut);
        if (state == S::ASSIGNED) {
            EXPECT_EQ(cut->state, S::RUNNING);
            EXPECT_TRUE(cut->dirty);
            EXPECT_EQ(log.texts(), std::vector<std::string>{format("task.start id=% type=% owner=1 brimlet=%",
                                                                   cut->id, cut->task_type, early->id)});
        } else {
            EXPECT_EQ(cut->state, state);
            // A refused start is silent and leaves the record clean, so it causes no needless
            // write.
            EXPECT_FALSE(cut->dirty);
            EXPECT_TRUE(log.texts().empty());
        }
    }
    // A null task is accepted and ignored; reaching the end of the test is the check.
    task_start(nullptr);
}

// Four tasks of two players are finished, and one of them cannot be deleted. The first pass
// removes three, the second retries in vain, and the third succeeds once no delete is needed.
TEST_F(TaskLifecycle, TheFinalizationRemovesFinishedTasksAndRetriesAFailedDelete) {
    CraftTree tree = craft_tree();
    WoodCutTask* bobs = task_add_root(*bob, new_task<WoodCutTask>(2, {40, 2}));
    // A build created after the craft comes first: the kinds are visited in their own order.
    BuildTask* build = task_add_root(*alice, new_task<BuildTask>(1, {8, 8}));
    task_set_finished_state(*tree.first, TASK_STATE::COMPLETED);
    task_set_finished_state(*tree.second, TASK_STATE::CANCELLED);
    tree.second->db_saved = true;  // no database: its delete fails
    task_set_finished_state(*bobs, TASK_STATE::CANCELLED);
    task_set_finished_state(*build, TASK_STATE::COMPLETED);
    // Cleared so that the mark checked below can only come from a haul being taken off the child
    // list.
    tree.root->dirty = false;
    // Copied now because the finalization removes the records. Reading an id through the old
    // pointers afterwards would touch a freed slot.
    const task_id first_id = tree.first->id, second_id = tree.second->id, bobs_id = bobs->id, build_id = build->id;
    const s64 stored_before = task_index_count();

    LogCapture log;
    // Counts the removed tasks, not the finished ones found: build, first and bobs, without the
    // haul whose delete failed.
    EXPECT_EQ(finalize_finished_tasks(), 3);

    // A row that was never saved has nothing to delete. The skip is logged and the task is still
    // removed.
    auto skipped = [](task_id id) {
        return format("db deferred delete skipped table=tasks id=% reason=never_submitted", id);
    };
    auto finalized = [](task_id id, int state, Type kind, int owner) {
        return format("task.finalize id=% state=% type=% owner=%", id, state, kind, owner);
    };
    const std::string delete_failed =
        format("task.finalize delete failed id=% state=5 error=delete.tasks: no database connection", second_id);
    // The build comes before the hauls although it was created after them, and bob's task follows
    // alice's. A failed delete does not stop the walk, so bob's task is still reached.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               skipped(build_id),
                               finalized(build_id, 4, type_of<BuildTask>(), 1),
                               skipped(first_id),
                               finalized(first_id, 4, type_of<CraftHaulTask>(), 1),
                               delete_failed,
                               skipped(bobs_id),
                               finalized(bobs_id, 5, type_of<WoodCutTask>(), 2),
                           }));
    EXPECT_EQ(log.errors(), std::vector<std::string>{delete_failed});
    for (task_id id : {first_id, bobs_id, build_id}) EXPECT_EQ(get_task(id), nullptr);
    EXPECT_EQ(task_index_count(), stored_before - 3);
    EXPECT_EQ(bob->taskqueue, std::vector<task_id>{});
    EXPECT_EQ(alice->taskqueue, std::vector<task_id>{tree.root->id});
    // The parent keeps listing the haul that could not be deleted, so no child is stored without
    // being listed.
    EXPECT_EQ(tree.root->children, std::vector<task_id>{second_id});
    EXPECT_TRUE(tree.root->dirty);
    // What each manager still holds finished, so that the next frame looks only there.
    EXPECT_EQ(alice->finished, 1);
    EXPECT_EQ(bob->finished, 0);

    // The failed one is kept as it was and tried again by the next frame's finalization.
    ASSERT_EQ(get_task(second_id), tree.second);
    EXPECT_EQ(tree.second->state, TASK_STATE::CANCELLED);
    log.clear();
    EXPECT_EQ(finalize_finished_tasks(), 0);
    EXPECT_EQ(log.texts(), std::vector<std::string>{delete_failed});
    // Stands in for a row that needs no delete, so the same task can now leave without a
    // connection.
    tree.second->db_saved = false;
    EXPECT_EQ(finalize_finished_tasks(), 1);
    EXPECT_EQ(get_task(second_id), nullptr);
    EXPECT_TRUE(tree.root->children.empty());
    EXPECT_EQ(alice->finished, 0);

    // An active task is never finalized.
    EXPECT_FALSE(finalize_finished_task(tree.root));
    EXPECT_FALSE(finalize_finished_task(nullptr));
    EXPECT_EQ(get_task(tree.root->id), tree.root);
}


// With a database connection the checkpoints write (here: mark for the frame flush) and log.
class TaskLifecycleWithDatabase : public TaskLifecycle {
protected:
    void SetUp() override {
        TaskLifecycle::SetUp();
        // Made after the base has set up its world and dropped before the base tears it down. The
        // optional makes this order possible; a plain member would live as long as the fixture
        // object.
        connected.emplace();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // connection.
        ASSERT_TRUE(connected->ok()) << connected->error();
    }
    void TearDown() override {
        connected.reset();
        TaskLifecycle::TearDown();
    }
    std::optional<test_support::ConnectedWorld> connected;
};

TEST_F(TaskLifecycleWithDatabase, CompletionWritesTheBlockThenTheRowThenFreesTheUnit) {
    Chunk* chunk = get_chunk(world_tile(2, 2));
    ASSERT_NE(chunk, nullptr);
    Wall wall;
    wall.id = 500;
    wall.owner_id = 1;
    wall.pos = {2, 2};
    wall.build_progress = 1;
    // Points at the stored wall rather than the local one, so changing its state in the loop
    // changes what the checkpoint finds.
    Wall* built = block_storage_add(chunk->blocks, wall);
    struct Case {
        const char* name;
        bool is_build;
        bool block_destroyed;
    };
    const Case cases[] = {
        {"build", true, false},
        {"build whose block is gone", true, true},
        {"wood cut writes no block", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wall stays in storage in every case. A block in the DESTROYED state counts as
        // missing just as an absent one would.
        built->state = c.block_destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE::NONE;
        Task* task = nullptr;
        if (c.is_build) {
            BuildTask record = new_task<BuildTask>(1, {2, 2});
            record.blockid = 500;
            task = task_add_root(*alice, record);
        } else {
            task = task_add_root(*alice, new_task<WoodCutTask>(1, {2, 2}));
        }
        put_to_work(task, early);
        LogCapture log;
        task_complete(task, early->id);

        // Lists the lines in the order the writes must happen: block, task row, unit. The 10 is
        // the id of early.
        std::vector<std::string> expected{
            format("task.complete id=% type=% owner=1 brimlet=10", task->id, task->task_type)};
        // A missing block is logged in place of the block write, and the completion still goes on
        // to the row and the unit.
        if (c.is_build && c.block_destroyed) {
            expected.push_back(format("task.block_checkpoint missing block task=% block=500 location=%", task->id,
                                      task->location));
        } else if (c.is_build) {
            expected.push_back(format("task.block_checkpoint task=% block=500 type=% state=% progress=1", task->id,
                                      type_of<Wall>(), BLOCK_STATE::NONE));
        }
        // Logged for all three cases with state 4, COMPLETED, so the row is written after the
        // state has changed.
        expected.push_back(
            format("task.complete inactive checkpoint id=% type=% owner=1 state=4", task->id, task->task_type));
        expected.push_back(format("task.brimlet_checkpoint task=% brimlet=10 p=%", task->id, early->p));
        std::vector<std::string> task_lines;
        // Freeing the unit also makes it look for new work, which logs lines of its own. The
        // prefix keeps those out of the comparison.
        for (const std::string& text : log.texts())
            if (text.starts_with("task.")) task_lines.push_back(text);
        EXPECT_EQ(task_lines, expected);
        EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
        EXPECT_EQ(early->state, BRIMLET_STATE::IDLE);
    }
}

TEST_F(TaskLifecycleWithDatabase, ASavedRowIsDeletedBeforeTheTaskLeaves) {
    CraftTree tree = craft_tree();
    task_set_finished_state(*tree.first, TASK_STATE::CANCELLED);
    // The flag that makes the delete fail without a connection leads to a real delete here.
    tree.first->db_saved = true;
    const task_id id = tree.first->id;
    LogCapture log;
    EXPECT_EQ(finalize_finished_tasks(), 1);
    // A skip line would mean that the row was taken for one never saved and left behind in the
    // table.
    EXPECT_EQ(log.count_starting("db deferred delete skipped"), 0);
    EXPECT_TRUE(log.has(format("task.finalize id=% state=5 type=% owner=1", id, type_of<CraftHaulTask>())));
    EXPECT_EQ(get_task(id), nullptr);
    EXPECT_EQ(tree.root->children, std::vector<task_id>{tree.second->id});
}

TEST_F(TaskLifecycleWithDatabase, EachUnitFreedByACancelledTreeWritesItsCheckpointOnce) {
    CraftTree tree = craft_tree();
    put_to_work(tree.first, early);
    put_to_work(tree.second, late);
    LogCapture log;
    // late is named twice, by the argument and by the record of the second haul. It must still be
    // written once.
    task_cancel(tree.second, "no path", late->id);
    EXPECT_EQ(log.count_starting("task.brimlet_checkpoint"), 2);
    EXPECT_EQ(log.count(format("task.brimlet_checkpoint task=% brimlet=10 p=%", tree.first->id, early->p)), 1);
    EXPECT_EQ(log.count(format("task.brimlet_checkpoint task=% brimlet=12 p=%", tree.second->id, late->p)), 1);
    // Every task is CANCELLED before the first unit is freed.
    EXPECT_EQ(log.count_starting("task.cancel inactive checkpoint"), 3);
    std::vector<std::string> texts = log.texts();
    auto first_freed = std::find_if(texts.begin(), texts.end(),
                                    [](const std::string& t) { return t.starts_with("task.brimlet_checkpoint"); });
    auto last_cancel = std::find_if(texts.rbegin(), texts.rend(),
                                    [](const std::string& t) { return t.starts_with("task.cancel"); });
    // base() of a reverse iterator points one past the element found. If the last cancel line is
    // at index 6, it gives 7, and the first unit checkpoint must then be at 7 or later.
    EXPECT_LE(last_cancel.base() - texts.begin(), first_freed - texts.begin());
}

}  // namespace
}  // namespace task_tests
