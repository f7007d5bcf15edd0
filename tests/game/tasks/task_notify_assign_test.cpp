// The idle-unit notices (which unit is offered work, which waiting hauls an available item
// wakes), the next runnable task of a tree and the assignment of a task to a unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/item/berry.h"
#include "game/item/log.h"
#include "game/task/build_task.h"
#include "game/task/task_assign.h"
#include "game/task/task_notify.h"
#include "tests/game/tasks/task_world_units.h"

namespace task_tests {
namespace {

using IdleUnitNotice = TaskWorldWithUnits;

// Each row resets the same four units and then names only what differs. Group order outranks slot
// order: second_early sits in a later slot of the first group and still comes before late, which
// is reached only once both units of that group are ruled out.
TEST_F(IdleUnitNotice, TheFirstIdleUnassignedUnitInGroupAndSlotOrderIsChosen) {
    Brimlet* second_early = place(*first, 13, 1);  // a later slot of the first group
    // `assigned` and `busy` are separate lists because a unit can be ruled out on either ground.
    // An assigned unit here still has state IDLE, so a search that looked at the state alone would
    // pick it.
    struct Case {
        const char* name;
        std::vector<Brimlet*> assigned;
        std::vector<Brimlet*> busy;
        player_id owner;
        Brimlet* chosen;
    };
    // In "nobody idle" early is idle but assigned, while second_early and late are unassigned but
    // walking. Player 1 therefore gets null even though neighbour, a unit of player 2, is free.
    const Case cases[] = {
        {"earliest slot", {}, {}, 1, early},
        {"assigned but idle is passed over", {early}, {}, 1, second_early},
        {"working is passed over", {}, {early}, 1, second_early},
        {"next group", {early, second_early}, {}, 1, late},
        {"nobody idle", {early}, {second_early, late}, 1, nullptr},
        {"only the owner's units", {}, {}, 2, neighbour},
        {"an owner without units", {}, {}, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags set by one row would carry over to the next, so all four units go back to idle and
        // unassigned before the row's own lists are applied.
        for (Brimlet* unit : {early, second_early, late, neighbour}) {
            unit->assigned = false;
            unit->state = BRIMLET_STATE::IDLE;
        }
        for (Brimlet* unit : c.assigned) unit->assigned = true;
        for (Brimlet* unit : c.busy) unit->state = BRIMLET_STATE::WALKING;
        EXPECT_EQ(find_idle_brimlet(c.owner), c.chosen);
    }
}

// Every task starts with a retry time of 50 and a cleared one reads 0, so collecting the zeros
// shows exactly which tasks the notice touched. The hauls that must be left alone each miss one
// condition: the item class, the queued state or the still open search.
TEST_F(IdleUnitNotice, AnAvailableItemClearsExactlyTheRetriesOfHaulsWaitingForIt) {
    keep_units_busy();  // what the notice clears, before any unit seeks
    // Sets the item class on the record before adding it, and returns the stored haul, not its
    // craft root, so the test can change and read the haul directly.
    auto craft_with_haul = [&](TaskManager* manager, player_id owner, Type kind) {
        CraftTask* craft = task_add_root(*manager, new_task<CraftTask>(owner, {4, 4}));
        CraftHaulTask haul = new_task<CraftHaulTask>(owner, {4, 4});
        haul.item_type = kind;
        return task_add_child(*manager, craft->id, haul);
    };
    // The haul is not added here: add_build_task makes it along with the site, and the cast relies
    // on the first child being that haul.
    auto site_haul = [&](TaskManager* manager, player_id owner) {
        BuildTask* build = add_build_task(manager, {2, 2}, 40, owner, true);
        return static_cast<BuildsiteHaulTask*>(get_task(build->children[0]));
    };
    BuildsiteHaulTask* waiting_site = site_haul(alice, 1);
    CraftHaulTask* waiting_logs = craft_with_haul(alice, 1, type_of<Log>());
    CraftHaulTask* waiting_berries = craft_with_haul(alice, 1, type_of<Berry>());
    BuildsiteHaulTask* assigned_site = site_haul(alice, 1);
    // A haul that already has a unit is not waiting, so its retry time has to survive the notice.
    assigned_site->state = TASK_STATE::ASSIGNED;
    BuildsiteHaulTask* found_site = site_haul(alice, 1);
    // Still queued, but its search is over. The flag alone has to keep it out of the clearing.
    found_site->has_found_item = true;
    CraftHaulTask* found_logs = craft_with_haul(alice, 1, type_of<Log>());
    found_logs->has_found_item = true;
    // A root without children gives the notice nothing to wake, and its own retry time must stay
    // as it is.
    WoodCutTask* childless = task_add_root(*alice, new_task<WoodCutTask>(1, {1, 1}));
    BuildsiteHaulTask* bobs_site = site_haul(bob, 2);

    // The order matters: `cleared` is filled by walking this list, so the expected list further
    // down has to name its tasks in the same sequence.
    std::vector<Task*> all = {waiting_site, waiting_logs, waiting_berries, assigned_site,
                              found_site,   found_logs,   childless,       bobs_site};
    for (Task* task : all) task->next_assignment_attempt_time = 50;
    // The roots get a retry time as well, to show that clearing touches the waiting haul and not
    // the tree above it.
    for (task_id root : alice->taskqueue) get_task(root)->next_assignment_attempt_time = 50;

    Player* alice_player = get_player(1);
    ASSERT_NE(alice_player, nullptr);
    // Only waiting_berries matches. The site hauls and the log hauls of the same player wait for
    // another class, so the count is 1.
    EXPECT_EQ(clear_haul_retries_for_item(*alice_player, type_of<Berry>()), 1);
    EXPECT_EQ(waiting_berries->next_assignment_attempt_time, 0);
    // Back to 50, because a leftover 0 would make this haul look as if the Log notice had cleared
    // it.
    waiting_berries->next_assignment_attempt_time = 50;

    // Takes no player and reaches every owner with a waiting haul, which is why Bob's site haul is
    // cleared along with Alice's two.
    notify_idle_brimlets_of_available_item(type_of<Log>());
    std::vector<Task*> cleared;
    for (Task* task : all)
        if (task->next_assignment_attempt_time == 0) cleared.push_back(task);
    EXPECT_EQ(cleared, (std::vector<Task*>{waiting_site, waiting_logs, bobs_site}));
    for (task_id root : alice->taskqueue) EXPECT_EQ(get_task(root)->next_assignment_attempt_time, 50);

    // Nothing waits any more: a second item clears nothing, so nobody is notified.
    for (Task* task : cleared) task->next_assignment_attempt_time = 50;
    // Restoring the retry time alone would let both hauls match again; the found flag is what ends
    // their wait. Bob's haul still waits, but the call below covers only the player it is given,
    // so the count is 0.
    waiting_site->has_found_item = true;
    waiting_logs->has_found_item = true;
    EXPECT_EQ(clear_haul_retries_for_item(*alice_player, type_of<Log>()), 0);
}

using SubtaskChoice = TaskWorld;

// A child comes before its parent, and the parent is offered only when none of its children is
// active. With a queued root over {COMPLETED, QUEUED, QUEUED} the first child is skipped and the
// second returned, hence 2.
TEST_F(SubtaskChoice, TheSearchIsDepthFirstAndStopsAtAnActiveTaskWithNothingRunnableBelow) {
    using S = TASK_STATE;
    // A root with children in the given states; a child state NONE stands for a missing child.
    // The nested case gives the first child a child of its own.
    struct Case {
        const char* name;
        S root;
        std::vector<S> children;
        bool nested_under_first;  // the first child holds a grandchild in state `grandchild`
        S grandchild;
        int expected;  // -1 none, 0 the root, 1.. that child, 99 the grandchild
    };
    // The last two rows differ only in the grandchild. While it is ASSIGNED the whole search ends
    // with nothing, without trying the queued second child (-1); once it is COMPLETED the first
    // child itself becomes runnable (1).
    const Case cases[] = {
        {"childless queued root", S::QUEUED, {}, false, S::NONE, 0},
        {"first active child blocks later queued ones", S::QUEUED, {S::ASSIGNED, S::QUEUED}, false, S::NONE, -1},
        {"running child blocks", S::QUEUED, {S::RUNNING}, false, S::NONE, -1},
        {"finished and missing children pass to the root", S::QUEUED,
         {S::COMPLETED, S::NONE, S::CANCELLED}, false, S::NONE, 0},
        {"first queued child after a finished one", S::QUEUED, {S::COMPLETED, S::QUEUED, S::QUEUED}, false, S::NONE,
         2},
        {"assigned root with finished children", S::ASSIGNED, {S::COMPLETED}, false, S::NONE, -1},
        {"finished root", S::COMPLETED, {S::QUEUED}, false, S::NONE, -1},
        {"grandchild first", S::QUEUED, {S::QUEUED, S::QUEUED}, true, S::QUEUED, 99},
        {"queued child blocked by its assigned child", S::QUEUED, {S::QUEUED, S::QUEUED}, true, S::ASSIGNED, -1},
        {"queued child whose child finished", S::QUEUED, {S::QUEUED, S::QUEUED}, true, S::COMPLETED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trees of earlier rows stay in the manager. They cannot affect a later row, since the
        // search starts from the root it is given.
        BuildTask* root = task_add_root(*alice, new_task<BuildTask>(1, {0, 0}));
        std::vector<Task*> children;
        for (S state : c.children) {
            BuildsiteHaulTask* child = task_add_child(*alice, root->id, new_task<BuildsiteHaulTask>(1, {0, 0}));
            if (state == S::NONE) {
                task_remove_from_storage(*alice, child->id);  // stays listed in the root's children
                // The null keeps positions in step with the row's list, so that expected 2 still
                // means children[1] when an earlier child is missing.
                children.push_back(nullptr);
                continue;
            }
            child->state = state;
            children.push_back(child);
        }
        Task* grandchild = nullptr;
        if (c.nested_under_first) {
            // Rows with a grandchild need a first child that exists; a state of NONE there would
            // leave a null pointer to dereference.
            BuildsiteHaulTask* made = task_add_child(*alice, children[0]->id, new_task<BuildsiteHaulTask>(1, {0, 0}));
            made->state = c.grandchild;
            grandchild = made;
        }
        root->state = c.root;
        Task* expected = c.expected == -1 ? nullptr
                         : c.expected == 0 ? root
                         : c.expected == 99 ? grandchild
                                            : children[size_t(c.expected - 1)];
        EXPECT_EQ(get_next_subtask(root), expected);
        // The overload taking an id has to agree with the one taking a pointer in every row.
        EXPECT_EQ(get_next_subtask(root->id), expected);
    }
    EXPECT_EQ(get_next_subtask(nullptr), nullptr);
    // An id that no task has gives null, just as a null pointer does.
    EXPECT_EQ(get_next_subtask(task_id(9999)), nullptr);
}

// The current time is passed in and the stored value is an absolute time, not a duration: 125.5 +
// 10 = 135.5.
TEST_F(SubtaskChoice, ARetryWaitsTenSeconds) {
    WoodCutTask* cut = task_add_root(*alice, new_task<WoodCutTask>(1, {0, 0}));
    defer_task_assignment_retry(cut, 125.5);
    EXPECT_EQ(cut->next_assignment_attempt_time, 135.5);
}

// Supplies one idle unit of player 1 that is built by hand and never placed in a chunk group, so
// assignment has to work from the pointer alone.
class TaskAssignment : public TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        unit.id = 10;
        unit.owner_id = 1;
        unit.state = BRIMLET_STATE::IDLE;
    }
    Brimlet unit;
};

// The unrelated roots on either side of the build show that taking a task leaves the order of the
// others intact.
TEST_F(TaskAssignment, AQueuedTaskGoesToTheUnitAndOnlyARootLeavesTheQueue) {
    WoodCutTask* before = task_add_root(*alice, new_task<WoodCutTask>(1, {0, 0}));
    BuildTask* build = add_build_task(alice, {3, 3}, 20, 1, true);
    WoodCutTask* after = task_add_root(*alice, new_task<WoodCutTask>(1, {0, 0}));
    Task* haul = get_task(build->children[0]);

    struct Case {
        const char* name;
        Task* task;
        std::vector<task_id> queue_after;
    };
    // The rows share one queue, so their order counts. The child goes first and leaves all three
    // roots listed; the root row then removes the build for good.
    const Case cases[] = {
        {"child", haul, {before->id, build->id, after->id}},
        {"root", build, {before->id, after->id}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unit.assigned = false;
        unit.taskid = 0;
        // Both dirty flags are cleared so that finding them set afterwards proves that the
        // assignment set them.
        unit.dirty = false;
        c.task->dirty = false;
        LogCapture log;
        EXPECT_TRUE(task_assign(c.task, &unit));
        EXPECT_EQ(alice->taskqueue, c.queue_after);
        EXPECT_EQ(c.task->state, TASK_STATE::ASSIGNED);
        EXPECT_TRUE(c.task->dirty);
        EXPECT_EQ(c.task->assigned_brimlet_id, 10u);
        EXPECT_TRUE(unit.assigned);
        EXPECT_EQ(unit.taskid, c.task->id);
        EXPECT_TRUE(unit.dirty);
        EXPECT_EQ(unit.state, BRIMLET_STATE::IDLE);  // the unit's step starts the task
        EXPECT_EQ(log.texts(), std::vector<std::string>{format("task.assign id=% type=% owner=1 brimlet=10",
                                                               c.task->id, c.task->task_type)});
    }
}

// The unit is never reset between the states: no call may change it, so one wrongful assignment
// would also show up in the rounds after it.
TEST_F(TaskAssignment, ATaskThatIsNotQueuedOrNoUnitChangesNothing) {
    WoodCutTask* cut = task_add_root(*alice, new_task<WoodCutTask>(1, {0, 0}));
    for (TASK_STATE state : {TASK_STATE::ASSIGNED, TASK_STATE::RUNNING, TASK_STATE::COMPLETED,
                             TASK_STATE::CANCELLED, TASK_STATE::NONE}) {
        SCOPED_TRACE(int(state));
        cut->state = state;
        cut->dirty = false;
        LogCapture log;
        EXPECT_FALSE(task_assign(cut, &unit));
        EXPECT_EQ(cut->state, state);
        EXPECT_FALSE(cut->dirty);
        EXPECT_EQ(cut->assigned_brimlet_id, 0u);
        EXPECT_FALSE(unit.assigned);
        EXPECT_EQ(unit.taskid, 0u);
        EXPECT_EQ(alice->taskqueue, std::vector<task_id>{cut->id});
        EXPECT_TRUE(log.texts().empty());
    }
    // Queued again, so that the missing unit is the only possible reason for the refusal.
    cut->state = TASK_STATE::QUEUED;
    EXPECT_FALSE(task_assign(cut, nullptr));
    EXPECT_FALSE(task_assign(nullptr, &unit));
    EXPECT_EQ(cut->state, TASK_STATE::QUEUED);
    EXPECT_FALSE(unit.assigned);
}

}  // namespace
}  // namespace task_tests
