// The two chunk scenarios on the main thread while the generation workers write the tiles of
// other chunks: the scenarios touch only their own keys.
#include <gtest/gtest.h>

#include "game/scenarios/scenarios.h"
#include "tests/game/generation/generation_world.h"

namespace generation_test {
namespace {

TEST_F(GenerationWorld, ChunkScenariosPassWhileWorkersGenerateOtherChunks) {
    start_workers();
    pipeline();
    std::vector<chunk_key> keys;
    for (s64 x = 0; x < 6; ++x)
        for (s64 y = 0; y < 4; ++y) keys.push_back(chunk_key(9000 + x * 4, -8990 - y));
    for (chunk_key key : keys) ASSERT_TRUE(ensure_server_chunk_generation(key, 0, false));

    for (int round = 0; round < 3; ++round) {
        for (bool (*run)() : {run_pathfinding_hierarchy_test, run_chunk_storage_test}) {
            test_reset_state();
            EXPECT_TRUE(run()) << round;
            EXPECT_EQ(test_state.failed, 0) << round;
        }
    }
    EXPECT_EQ(test_state.passed, 16);
    ASSERT_TRUE(collect_all());
    for (chunk_key key : keys) {
        Chunk* chunk = get_chunk(key);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    }
    for (chunk_key key : PATHFINDING_SCENARIO_KEYS) EXPECT_FALSE(get_chunk(key));
    for (chunk_key key : CHUNK_STORAGE_SCENARIO_KEYS) EXPECT_FALSE(get_chunk(key));
}

}  // namespace
}  // namespace generation_test
