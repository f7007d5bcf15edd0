// The home claims: the spiral's positions and the candidate tests on the world's tables, then
// the allocation against a real database (the claim row, a repeated allocation, a refused
// insert).
#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "game/home_claims.h"
#include "game/server/starter_state.h"
#include "tests/game/claims/claims_world.h"

namespace {

using claims_test::ClaimsWorld;

// Checks home claims in two stages: the spiral and the candidate rules first, which need no
// database, then allocations on the ClaimsWorld fixture, where a claim must show both in the
// world's tables and as a chunk_claims row. The chunks expected of the first spiral indices come
// back in the allocations, as players 101, 102 and 103 take them in turn. The claim tables and
// next_home_spiral_index are globals, so the tests that use them start from a reset.
TEST(HomeClaimSpiral, FirstIndicesLandOnTheirChunks) {
    struct Case {
        s64 index;
        chunk_key key;
    };
    const Case cases[] = {{0, {20, 0}}, {1, {-20, 18}}, {2, {3, -30}}, {3, {20, 25}}, {4, {-33, -6}}};
    for (const Case& c : cases) EXPECT_EQ(home_claim_candidate(c.index), c.key) << "index " << c.index;
}

TEST(HomeClaimSpiral, RoundsHalfAwayFromZero) {
    EXPECT_EQ(home_claim_round(2.5f), 3);
    EXPECT_EQ(home_claim_round(-2.5f), -3);
    EXPECT_EQ(home_claim_round(2.49f), 2);
    EXPECT_EQ(home_claim_round(-2.49f), -2);
}

TEST(HomeClaimSpiral, ReservedCentreEndsAtChunkNineteen) {
    claims_test::reset_claims();
    // Chunk 19's nearest tile (608, 0) lies exactly on the reserved disc's edge.
    EXPECT_TRUE(chunk_intersects_reserved_home_center({19, 0}));
    // Chunks are 32 tiles wide, so chunk 20 starts at tile 640, beyond the edge at 608. With no
    // claims in the tables, the reserved disc alone decides between the two chunks.
    EXPECT_FALSE(chunk_intersects_reserved_home_center({20, 0}));
    EXPECT_FALSE(chunk_home_claim_candidate_valid({19, 0}));
    EXPECT_TRUE(chunk_home_claim_candidate_valid({20, 0}));
}

TEST(HomeClaimSpiral, SpacingToAnotherHomeAndClaimedChunks) {
    claims_test::reset_claims();
    // The claim is for player 7 at spiral index 3. Recording it moves the next index to 3 + 1 = 4,
    // so a later allocation does not try the used index again.
    remember_chunk_claim({{40, 40}, 7, 3});
    EXPECT_EQ(next_home_spiral_index, 4);
    EXPECT_FALSE(chunk_home_claim_candidate_valid({40, 40}));  // claimed
    // The offset {6, 3} gives 36 + 9 = 45 and is too close, while {7, 0} gives 49 and passes. The
    // last two checks repeat both distances on the other side, with {-7, 0} and {-6, -3}.
    EXPECT_FALSE(chunk_home_claim_candidate_valid({46, 43}));  // squared distance 45
    EXPECT_TRUE(chunk_home_claim_candidate_valid({47, 40}));   // 49
    EXPECT_FALSE(chunk_too_close_to_existing_home_claim({33, 40}));
    EXPECT_TRUE(chunk_too_close_to_existing_home_claim({34, 37}));
}

class HomeClaimAllocation : public ClaimsWorld {
public:
    void SetUp() override {
        ClaimsWorld::SetUp();
    }
};

TEST_F(HomeClaimAllocation, PlayersFollowTheSpiralAndRowsAreWritten) {
    for (u64 id : {101, 102, 103}) add_account(id);
    const chunk_key expected[] = {{20, 0}, {-20, 18}, {3, -30}};
    for (u64 i = 0; i < 3; ++i) {
        HomeClaim home = allocate_home_chunk_claim(player_id(101 + i));
        ASSERT_TRUE(home.ok) << log.dump();
        EXPECT_EQ(home.claim, (ChunkClaim{expected[i], player_id(101 + i), s64(i)}));
    }
    EXPECT_EQ(next_home_spiral_index, 3);
    EXPECT_EQ(db.query_value("SELECT string_agg(format('%s,%s,%s,%s', x, y, owner_id, spiral_index), ' ' "
                             "ORDER BY spiral_index) FROM chunk_claims"),
              "20,0,101,0 -20,18,102,1 3,-30,103,2");
    EXPECT_TRUE(log.has("Claimed home chunk {20, 0} for player 101 at spiral index 0.")) << log.dump();
}

TEST_F(HomeClaimAllocation, SecondAllocationWritesNothing) {
    add_account(101);
    HomeClaim first = allocate_home_chunk_claim(101);
    ASSERT_TRUE(first.ok) << log.dump();
    log.clear();
    HomeClaim again = allocate_home_chunk_claim(101);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.claim, first.claim);
    EXPECT_EQ(db.query_value("SELECT count(*) FROM chunk_claims"), "1");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(HomeClaimAllocation, RefusedInsertLeavesTablesUnchanged) {
    add_account(101);
    add_account(102);
    // A row that the memory does not know holds spiral index 0.
    ASSERT_EQ(db.exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (90, 90, 102, 0)"), "");
    // The row above shares only the spiral index with the claim tried here, as its chunk and owner
    // differ, so the index is what the insert is refused for. The tables may change only after the
    // insert succeeds, or memory would hold a claim that the database lacks.
    HomeClaim home = allocate_home_chunk_claim(101);
    EXPECT_FALSE(home.ok);
    EXPECT_EQ(home.claim, ChunkClaim{});
    EXPECT_TRUE(home_claims_by_player.empty());
    EXPECT_TRUE(chunk_claims_by_key.empty());
    EXPECT_EQ(next_home_spiral_index, 0);
    EXPECT_EQ(log.count_starting("Failed to persist home chunk claim owner=101 key={20, 0} spiral_index=0: "), 1)
        << log.dump();
    EXPECT_EQ(db.query_value("SELECT count(*) FROM chunk_claims"), "1");
}

TEST_F(HomeClaimAllocation, ClaimAtLoginRunsInsideItsBarrierWhilePipelined) {
    add_account(101);
    pipeline();
    ASSERT_TRUE(ensure_player_home_claim_and_starter_state(101)) << log.dump();
    // The claim has to leave the connection pipelined as it found it, since the frame's batches go
    // on using it.
    EXPECT_TRUE(main_db.pipeline_active);
    // The insert ran synchronously: the row is there before any frame batch is closed.
    EXPECT_EQ(db.query_value("SELECT owner_id FROM chunk_claims WHERE x = 20 AND y = 0"), "101");
    ASSERT_EQ(pending_starter_states.size(), 1u);
    EXPECT_EQ(pending_starter_states[0].home, (chunk_key{20, 0}));
    // A second login before any pass queues nothing more.
    ASSERT_TRUE(ensure_player_home_claim_and_starter_state(101));
    EXPECT_EQ(pending_starter_states.size(), 1u);
}

}  // namespace
