// The frame barrier: nobody leaves before everybody has arrived, and a fast thread that comes
// straight back cannot overtake the slow ones of the previous use.
//
// Every thread that waits is a helper thread with a deadline on its end: a broken barrier
// makes a test fail instead of hanging. The state those threads touch is shared-owned, so a
// thread left stuck behind never points into a finished test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/threading.h"

namespace {

constexpr int kThreads = 9;
constexpr auto kDeadline = std::chrono::seconds(20);

s32 waiting(Barrier& barrier) {
    std::lock_guard lock(barrier.mutex);
    return barrier.waiting;
}

bool poll_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Threads that run body(index); finish() joins them, or leaves them to themselves and
// returns false when they are not all done by the deadline.
class Threads {
public:
    void start(int index, std::function<void(int)> body) {
        auto done = done_;
        threads_.emplace_back([=] {
            body(index);
            done->fetch_add(1);
        });
    }
    bool finish() {
        int n = int(threads_.size());
        bool ok = poll_until([&] { return done_->load() == n; });
        for (auto& t : threads_) ok ? t.join() : t.detach();
        threads_.clear();
        return ok;
    }
    ~Threads() {
        if (!threads_.empty()) finish();
    }

private:
    std::shared_ptr<std::atomic<int>> done_ = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> threads_;
};

TEST(Barrier, TheNinthArrivalReleasesAllNine) {
    struct State {
        Barrier barrier;
        std::atomic<int> returned{0};
    };
    auto s = std::make_shared<State>();
    init_barrier(s->barrier, kThreads);
    auto body = [s](int) {
        wait(s->barrier);
        s->returned.fetch_add(1);
    };
    Threads threads;
    for (int i = 0; i < kThreads - 1; ++i) threads.start(i, body);

    EXPECT_TRUE(poll_until([&] { return waiting(s->barrier) == kThreads - 1; }));
    // Eight are inside; give any of them the chance to slip through wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s->returned.load(), 0);

    threads.start(kThreads - 1, body);
    ASSERT_TRUE(threads.finish());
    EXPECT_EQ(s->returned.load(), kThreads);
    EXPECT_EQ(waiting(s->barrier), 0);
}

TEST(Barrier, ReusedAtOnceWithoutReset) {
    constexpr int kRounds = 2000;
    struct State {
        Barrier barrier;
        std::vector<std::atomic<int>> arrived = std::vector<std::atomic<int>>(kRounds);
        std::vector<std::atomic<int>> left = std::vector<std::atomic<int>>(kRounds);
        std::atomic<int> early_leaves{0};
        std::atomic<int> overtakes{0};
    };
    auto s = std::make_shared<State>();
    init_barrier(s->barrier, kThreads);

    Threads threads;
    for (int i = 0; i < kThreads; ++i)
        threads.start(i, [s](int index) {
            for (int round = 0; round < kRounds; ++round) {
                s->arrived[round].fetch_add(1);
                // Threads take turns at being the slow one.
                if ((round + index) % kThreads == 0) std::this_thread::yield();
                wait(s->barrier);
                if (s->arrived[round].load() != kThreads) s->early_leaves.fetch_add(1);
                // Everybody has also left the previous use: nobody came back early enough to
                // take a release meant for the slow ones.
                if (round > 0 && s->left[round - 1].load() != kThreads) s->overtakes.fetch_add(1);
                s->left[round].fetch_add(1);
            }
        });
    ASSERT_TRUE(threads.finish());

    EXPECT_EQ(s->early_leaves.load(), 0);
    EXPECT_EQ(s->overtakes.load(), 0);
    EXPECT_EQ(s->left[kRounds - 1].load(), kThreads);
    EXPECT_EQ(waiting(s->barrier), 0);
}

TEST(Barrier, PhasesCalledSeparatelyMeetTheSameWay) {
    struct State {
        Barrier barrier;
        std::atomic<int> step{0};
        std::atomic<int> mismatches{0};
    };
    auto s = std::make_shared<State>();
    init_barrier(s->barrier, 2);
    Threads threads;
    threads.start(0, [s](int) {
        for (int i = 0; i < 100; ++i) {
            phase1(s->barrier);
            s->step.fetch_add(1);
            phase2(s->barrier);
        }
    });
    threads.start(1, [s](int) {
        for (int i = 0; i < 100; ++i) {
            phase1(s->barrier);
            phase2(s->barrier);
            // Past phase 2 of round i: the other thread has counted round i and not yet i + 1.
            if (s->step.load() != i + 1) s->mismatches.fetch_add(1);
        }
    });
    ASSERT_TRUE(threads.finish());
    EXPECT_EQ(s->mismatches.load(), 0);
}

TEST(Barrier, ACountOfOneNeverBlocks) {
    auto barrier = std::make_shared<Barrier>();
    init_barrier(*barrier, 1);
    Threads threads;
    threads.start(0, [barrier](int) {
        for (int i = 0; i < 5; ++i) wait(*barrier);
        phase1(*barrier);
        phase2(*barrier);
    });
    ASSERT_TRUE(threads.finish());
    EXPECT_EQ(waiting(*barrier), 0);
}

}  // namespace
