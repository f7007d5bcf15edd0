// Searches from several threads at once over the same chunks, as the chunk-group threads run
// them: each call's working state is its own, so every thread gets the single-threaded answers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/game/pathfinding/test_world.h"

namespace {

using namespace path_tests;

using ConcurrentSearch = PathWorld;

TEST_F(ConcurrentSearch, ThreadsGetTheSameAnswersAsOneThread) {
    for (s64 cy = 0; cy < 2; ++cy)
        for (s64 cx = 0; cx < 4; ++cx) make_chunk({cx, cy});
    // A wall with gaps in every chunk, so that the searches have to look around.
    for (s64 cx = 0; cx < 4; ++cx) {
        fill_tiles({cx * 32 + 16, 3}, {cx * 32 + 16, 28}, TILE_TYPE::WATER);
        fill_tiles({cx * 32 + 16, 35}, {cx * 32 + 16, 60}, TILE_TYPE::WATER);
        fill_tiles({cx * 32 + 4, 40}, {cx * 32 + 28, 40}, TILE_TYPE::WATER);
    }
    struct Query {
        world_tile start;
        world_tile end;
    };
    const std::vector<Query> queries = {
        {{2, 2}, {125, 60}}, {{10, 50}, {30, 5}}, {{100, 3}, {1, 62}}, {{70, 20}, {70, 50}}, {{3, 3}, {3, 3}},
    };
    std::vector<PathResult> expected;
    for (const Query& q : queries) {
        expected.push_back(find_path(q.start, q.end));
        ASSERT_TRUE(expected.back().ok) << tile_text(q.start) << " -> " << tile_text(q.end);
    }
    PathResult local_expected = a_star({40, 2}, {60, 30});
    ASSERT_TRUE(local_expected.ok);

    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < queries.size(); ++i) {
                    PathResult found = find_path(queries[i].start, queries[i].end);
                    if (!found.ok || found.path != expected[i].path) ++mismatches[size_t(t)];
                }
                PathResult local = a_star({40, 2}, {60, 30});
                if (!local.ok || local.path != local_expected.path) ++mismatches[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

}  // namespace
