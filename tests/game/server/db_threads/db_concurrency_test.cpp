// Dirty marks and id allocators used from several threads at once (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "game/id_counters.h"
#include "game/server/database_dirty.h"

namespace {

// The two members the marks touch, as every marked record has them.
struct Marked {
    block_id id;
    bool persist_dirty = false;
};

TEST(DbDirtyQueues, EightThreadsMarkingWhileTheMainThreadDrainsLoseNoIdAndQueueNoneTwice) {
    constexpr int kThreads = 8;
    constexpr int kObjects = 4000;
    constexpr int kRounds = 5;
    std::vector<Marked> objects(kObjects);
    for (int i = 0; i < kObjects; ++i) objects[size_t(i)].id = block_id(u64(i) + 1);
    (void)db_take_dirty_queues();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Every thread marks every object, each in its own order, so that the threads
                // meet on the same flags.
                std::vector<int> order(kObjects);
                std::iota(order.begin(), order.end(), 0);
                std::shuffle(order.begin(), order.end(), std::mt19937(u32(round * 100 + t)));
                for (int index : order) block_mark_persist_dirty(&objects[size_t(index)]);
                running.fetch_sub(1);
            });
        }
        // The frame flush takes the queues while the marks go on.
        std::vector<u64> drained;
        while (running.load() > 0) {
            for (block_id id : db_take_dirty_queues().block_ids) drained.push_back(id);
            std::this_thread::yield();
        }
        for (std::thread& thread : threads) thread.join();
        for (block_id id : db_take_dirty_queues().block_ids) drained.push_back(id);

        std::sort(drained.begin(), drained.end());
        ASSERT_EQ(drained.size(), size_t(kObjects));
        for (int i = 0; i < kObjects; ++i) ASSERT_EQ(drained[size_t(i)], u64(i) + 1);
        // The write path clears the flags; the next round marks every object again.
        for (Marked& object : objects) {
            EXPECT_TRUE(object.persist_dirty);
            dirty_flag_clear(object.persist_dirty);
        }
    }
}

TEST(DbDirtyQueues, MarkingTwiceQueuesOnceAndNoObjectQueuesNothing) {
    (void)db_take_dirty_queues();
    struct Task {
        task_id id;
        bool db_dirty = false;
    } task{task_id(7)};
    task_mark_db_dirty(&task);
    task_mark_db_dirty(&task);
    task_mark_db_dirty(static_cast<Task*>(nullptr));
    DirtyIdQueues taken = db_take_dirty_queues();
    EXPECT_EQ(taken.task_ids, std::vector<task_id>{task_id(7)});
    EXPECT_TRUE(taken.block_ids.empty());
    EXPECT_TRUE(db_take_dirty_queues().task_ids.empty());
    dirty_flag_clear(task.db_dirty);
    task_mark_db_dirty(&task);
    EXPECT_EQ(db_take_dirty_queues().task_ids, std::vector<task_id>{task_id(7)});
}

TEST(DbAllocators, TwoThreadsGetDisjointIdsThatTogetherFillTheRange) {
    next_ask_order_id.store(1);
    std::vector<u64> first, second;
    std::thread a([&] {
        for (int i = 0; i < 1000; ++i) first.push_back(allocate_ask_order_id());
    });
    std::thread b([&] {
        for (int i = 0; i < 1000; ++i) second.push_back(allocate_ask_order_id());
    });
    a.join();
    b.join();
    std::vector<u64> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    EXPECT_EQ(next_ask_order_id.load(), 2001);
}

}  // namespace
