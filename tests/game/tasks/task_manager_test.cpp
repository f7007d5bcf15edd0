/*
 * Checks how tasks are numbered, stored, queued and looked up. A task gets its id first and is
 * then added as a root, which enters its manager's queue, or as a child, which enters its parent's
 * list. Both ways also fill a storage per manager and one index shared by all managers. The tests
 * hold these views against each other after adds, removals, the end of a manager and adds from
 * several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/game/tasks/task_world.h"

namespace task_tests {
namespace {

using TaskManagerTest = TaskWorld;

// Ids that were restored must never be handed out again, so the counter follows the highest id
// seen, not the latest. After 5, 9 and 3 it still gives 10.
TEST_F(TaskManagerTest, NewIdsStartPastEveryRememberedIdAndNeverFallBack) {
    struct Case {
        std::vector<task_id> remembered;
        task_id next;
    };
    const Case cases[] = {
        {{}, 1},         // a fresh server
        {{5, 9}, 10},    // past the highest restored id
        {{5, 9, 3}, 10},  // a lower id afterwards leaves the counter
        {{9, 5}, 10},    // in any order
    };
    for (const Case& c : cases) {
        // The counter never goes back within a world, so each row needs a fresh one.
        test_support::reset_test_world();
        for (task_id id : c.remembered) remember_task_id(id);
        WoodCutTask record;
        init_task(record, 1, 0);
        EXPECT_EQ(record.id, c.next) << "after " << c.remembered.size() << " remembered ids";
        EXPECT_EQ(record.state, TASK_STATE::QUEUED);
    }
}

TEST_F(TaskManagerTest, RootsQueueInOrderAndChildrenListUnderTheirParentWithTheirLines) {
    LogCapture log;
    auto* cut = task_add_root(*alice, new_task<WoodCutTask>(1, {3, 4}));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(alice->taskqueue, std::vector<task_id>{cut->id});
    EXPECT_EQ(alice->tasks->count, 1);
    EXPECT_EQ(cut->state, TASK_STATE::QUEUED);
    EXPECT_TRUE(cut->dirty);
    EXPECT_EQ(cut->tool.action, TOOL_ACTION::WOODCUTTING);  // the kind's defaults survive the copy

    auto* build = task_add_root(*alice, new_task<BuildTask>(1, {-2, 7}));
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(alice->taskqueue, (std::vector<task_id>{cut->id, build->id}));
    // For a root the order index is its place in the queue, for a child its place in the parent's
    // list.
    EXPECT_EQ(task_order_index(cut), 0);
    EXPECT_EQ(task_order_index(build), 1);

    std::vector<BuildsiteHaulTask*> hauls;
    for (int i = 0; i < 3; ++i) {
        // Cleared in each round, so every single add has to mark the parent again for its changed
        // child list.
        build->dirty = false;
        BuildsiteHaulTask haul = new_task<BuildsiteHaulTask>(1, {-2, 7});
        // Shows that adding the child sets QUEUED itself and does not rely on the record passed
        // in.
        haul.state = TASK_STATE::NONE;
        auto* stored = task_add_child(*alice, build->id, haul);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->parent_id, build->id);
        EXPECT_EQ(stored->state, TASK_STATE::QUEUED);
        EXPECT_TRUE(stored->dirty);
        EXPECT_TRUE(build->dirty) << "child " << i;
        EXPECT_EQ(task_order_index(stored), i);
        hauls.push_back(stored);
    }
    EXPECT_EQ(build->children, (std::vector<task_id>{hauls[0]->id, hauls[1]->id, hauls[2]->id}));
    EXPECT_TRUE(task_child_list_contains(build, hauls[2]->id));
    EXPECT_FALSE(task_child_list_contains(build, cut->id));
    EXPECT_FALSE(task_child_list_contains(nullptr, cut->id));
    // Children never enter the queue.
    EXPECT_EQ(alice->taskqueue.size(), 2u);
    // Two roots and three hauls: storage counts children too, the queue does not.
    EXPECT_EQ(alice->tasks->count, 5);

    // A root that has left the queue (assigned) counts as 0.
    alice->taskqueue.erase(alice->taskqueue.begin());
    // With cut gone from the front, build moves from 1 to 0. The answer 0 thus means either first
    // in line or not listed at all, and callers cannot tell the two apart.
    EXPECT_EQ(task_order_index(build), 0);
    EXPECT_EQ(task_order_index(cut), 0);
    EXPECT_EQ(task_order_index(nullptr), 0);

    // The ids are written out, so they need a counter at its start and no id drawn in between: the
    // roots take 1 and 2, the hauls 3 to 5.
    EXPECT_EQ(log.with(0), (std::vector<std::string>{
                               "task.create root id=1 type=WoodCutTask owner=1 location={3, 4}",
                               "task.create root id=2 type=BuildTask owner=1 location={-2, 7}",
                               "task.create child id=3 type=BuildsiteHaulTask parent=2 owner=1 location={-2, 7}",
                               "task.create child id=4 type=BuildsiteHaulTask parent=2 owner=1 location={-2, 7}",
                               "task.create child id=5 type=BuildsiteHaulTask parent=2 owner=1 location={-2, 7}",
                           }));
    // Masked before the comparison, so a line may carry further bits as long as the task topic is
    // complete.
    for (const test_support::LoggedLine& line : log.lines()) EXPECT_EQ(line.bits & TOPIC_TASKS, TOPIC_TASKS);
}

TEST_F(TaskManagerTest, AChildUnderAMissingParentIsStoredButUnlistedCleanAndSilent) {
    auto* craft = task_add_root(*bob, new_task<CraftTask>(2, {1, 1}));
    ASSERT_NE(craft, nullptr);
    craft->dirty = false;
    LogCapture log;
    // The add does not fail when the parent is missing: the record is stored and keeps the parent
    // id it was given, but no list or queue mentions it.
    auto* orphan = task_add_child(*bob, task_id(999), new_task<CraftHaulTask>(2, {1, 1}));
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(get_task(orphan->id), orphan);
    EXPECT_EQ(orphan->parent_id, task_id(999));
    EXPECT_FALSE(orphan->dirty);
    EXPECT_FALSE(craft->dirty);
    EXPECT_TRUE(craft->children.empty());
    EXPECT_EQ(bob->taskqueue, std::vector<task_id>{craft->id});
    EXPECT_EQ(bob->tasks->count, 2);
    EXPECT_EQ(task_order_index(orphan), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    // A parent in another player's manager is still a parent.
    auto* haul = task_add_child(*alice, craft->id, new_task<CraftHaulTask>(1, {1, 1}));
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(craft->children, std::vector<task_id>{haul->id});
    // One line for two added children, since the orphan was silent.
    EXPECT_EQ(log.count_starting("task.create child id="), 1);
}

TEST_F(TaskManagerTest, LookupsAnswerFromTheManagerThatHoldsTheId) {
    // Owner 0 names no player: the manager is the one whose storage holds the id.
    auto* unowned = task_add_root(*bob, new_task<GatherTask>(0, {0, 0}));
    auto* own = task_add_root(*alice, new_task<SowTask>(1, {0, 0}));
    ASSERT_NE(unowned, nullptr);
    ASSERT_NE(own, nullptr);
    // The owner on the record cannot help here, so the answer has to come from where the id is
    // stored.
    EXPECT_EQ(task_manager_for_task(unowned), bob);
    EXPECT_EQ(task_manager_for_task(own), alice);
    EXPECT_TRUE(task_manager_contains(bob, unowned->id));
    EXPECT_FALSE(task_manager_contains(alice, unowned->id));
    EXPECT_FALSE(task_manager_contains(nullptr, unowned->id));

    // Has a valid id but was never added. Having an id is not enough to be found.
    SowTask never_stored = new_task<SowTask>(1, {0, 0});
    EXPECT_EQ(task_manager_for_task(&never_stored), nullptr);
    EXPECT_EQ(task_manager_for_task(nullptr), nullptr);
    EXPECT_EQ(get_task(never_stored.id), nullptr);
    EXPECT_EQ(get_task(0), nullptr);

    // Id 0 is never a task: nothing is stored under it.
    SowTask zero;
    // The refusal comes before any change, so the count and the queue below still hold just the
    // one task.
    EXPECT_EQ(task_add_root(*alice, zero), nullptr);
    EXPECT_EQ(alice->tasks->count, 1);
    EXPECT_EQ(alice->taskqueue.size(), 1u);

    // Removal empties the index entry and the storage slot together.
    EXPECT_TRUE(task_remove_from_storage(*alice, own->id));
    // Removal works only through the manager that holds the task. A wrong manager gets false and
    // the task stays.
    EXPECT_FALSE(task_remove_from_storage(*alice, unowned->id));  // bob's
    EXPECT_EQ(get_task(unowned->id), unowned);
    EXPECT_EQ(alice->tasks->count, 0);
    EXPECT_EQ(task_index_count(), 1);
}

TEST_F(TaskManagerTest, OnlyQueuedAssignedAndRunningAreActive) {
    struct Case {
        TASK_STATE state;
        bool active;
    };
    const Case cases[] = {
        {TASK_STATE::NONE, false},     {TASK_STATE::QUEUED, true},     {TASK_STATE::ASSIGNED, true},
        {TASK_STATE::RUNNING, true},   {TASK_STATE::COMPLETED, false}, {TASK_STATE::CANCELLED, false},
    };
    for (const Case& c : cases) {
        HuntTask task;
        task.state = c.state;
        EXPECT_EQ(task_is_active(&task), c.active) << int(c.state);
    }
    // Null counts as not active, so callers need no check of their own.
    EXPECT_FALSE(task_is_active(nullptr));
}

TEST_F(TaskManagerTest, TheIndexEqualsTheStoragesThroughAddsRemovalsAndAFreedManager) {
    std::vector<task_id> alice_ids;
    for (int i = 0; i < 30; ++i) {  // more than one bucket of a kind
        auto* root = task_add_root(*alice, new_task<WoodCutTask>(1, {i, 0}));
        auto* craft = task_add_root(*bob, new_task<CraftTask>(2, {i, 1}));
        task_add_child(*bob, craft->id, new_task<CraftHaulTask>(2, {i, 1}));
        alice_ids.push_back(root->id);
    }
    // The loader's way in: straight into storage, unqueued.
    MineOreTask loaded;
    loaded.id = 500;
    loaded.owner_id = 1;
    // Moves the counter past the loaded id. Without it new tasks would in time be given 500 again;
    // with it the ten added below start at 501.
    remember_task_id(loaded.id);
    ASSERT_NE(task_add_to_storage(*alice, loaded), nullptr);
    EXPECT_EQ(alice->taskqueue.size(), 30u);
    expect_index_equals_storages({alice, bob});

    // Every second root goes, 15 of 30, which leaves free slots in between rather than at the end.
    for (size_t i = 0; i < alice_ids.size(); i += 2) EXPECT_TRUE(task_remove_from_storage(*alice, alice_ids[i]));
    EXPECT_EQ(get_task(alice_ids[0]), nullptr);
    expect_index_equals_storages({alice, bob});

    // New records reuse the freed slots and still index correctly.
    for (int i = 0; i < 10; ++i) task_add_root(*alice, new_task<WoodCutTask>(1, {i, 2}));
    expect_index_equals_storages({alice, bob});

    // Destroying the manager must also take its tasks out of the shared index, or lookups would
    // lead into freed storage.
    destroy_task_manager(bob);
    // The old pointer would dangle from here on.
    bob = nullptr;
    expect_index_equals_storages({alice});
}

TEST_F(TaskManagerTest, ThreadsAddingAtOnceGetUniqueIdsAndKeepTheIndexEqual) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 200;
    std::vector<std::vector<task_id>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, t] {
            // Odd threads use bob's manager and even ones alice's, so four threads compete for
            // each manager and all eight for the id counter.
            TaskManager& manager = t % 2 ? *bob : *alice;
            player_id owner = t % 2 ? 2 : 1;
            for (int i = 0; i < PER_THREAD; ++i) {
                CraftTask craft;
                init_task(craft, owner, 0);
                CraftTask* root = task_add_root(manager, craft);
                CraftHaulTask haul;
                init_task(haul, owner, root->id);
                CraftHaulTask* child = task_add_child(manager, root->id, haul);
                // Needs no lock: each thread appends to its own inner vector, and the outer one
                // got its full size before the threads started.
                ids[size_t(t)].push_back(root->id);
                ids[size_t(t)].push_back(child->id);
                // Readers race with the writers of other threads.
                EXPECT_EQ(task_order_index(child), 0);
                EXPECT_EQ(task_manager_for_task(root), &manager);
            }
        });
    }
    // The checks below read what the threads wrote, so all of them must have ended first.
    for (std::thread& thread : threads) thread.join();

    std::unordered_set<u64> unique;
    for (const auto& list : ids)
        for (task_id id : list) unique.insert(u64(id));
    // 8 threads with 200 rounds of two tasks make 3200 ids. A duplicate would make the set
    // smaller.
    EXPECT_EQ(unique.size(), size_t(THREADS * PER_THREAD * 2));
    // Only the 1600 roots are queued. A lost update under contention would show as a lower sum.
    EXPECT_EQ(alice->taskqueue.size() + bob->taskqueue.size(), size_t(THREADS * PER_THREAD));
    expect_index_equals_storages({alice, bob});
}

}  // namespace
}  // namespace task_tests
