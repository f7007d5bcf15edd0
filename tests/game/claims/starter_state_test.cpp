// The starter state on hand-built chunks: where the first unit goes, waiting for the home area,
// what is given once, and retries that never give twice.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "engine/format.h"
#include "game/entity/brimlet.h"
#include "game/item/axe.h"
#include "game/item/gold.h"
#include "game/item/item_pool.h"
#include "game/object_storage.h"
#include "game/rpc_table.h"
#include "game/server/starter_state.h"
#include "tests/game/claims/claims_world.h"
#include "tests/support/in_process_server.h"

namespace {

using claims_test::ClaimsWorld;
using test_support::add_test_chunk;

// Runs the starter state on chunks laid by hand, so that the tiles and generation states are known
// exactly. The first tests call the tile search directly; the later ones queue an account, run
// process_pending_starter_states as the frame would, and compare the queue, the world's units and
// stacks, and the marker in the users row. An entry stays queued until a pass completes it, and
// the marker is what stops a later pass from giving again. HOME is the chunk that spiral index 0
// yields, though no claim is made here.
constexpr chunk_key HOME{20, 0};

class StarterTileSearch : public ClaimsWorld {};

TEST_F(StarterTileSearch, NearestGrassOfTheHomeInRingOrder) {
    struct Case {
        const char* name;
        std::vector<local_tile> grass;
        local_tile expected;
    };
    const Case cases[] = {
        {"centre", {{16, 16}, {15, 15}}, {16, 16}},
        {"ring one, lowest row first", {{17, 17}, {15, 15}, {16, 15}}, {15, 15}},
        {"corner, the last ring", {{0, 0}}, {0, 0}},
    };
    for (const Case& c : cases) {
        // HOME is laid as water anew for each case. The corner case depends on it: grass left near
        // the centre by an earlier case would be found before {0, 0}.
        Chunk* home = add_test_chunk(HOME, group, ChunkGenerationState::READY, TILE_TYPE::WATER);
        // Tiles are stored row by row, so {15, 15} is at index 15 + 32 * 15 = 495.
        for (local_tile t : c.grass) home->tiles[t.x + CHUNK_TILES * t.y] = TILE_TYPE::GRASS;
        StarterTile found = find_starter_spawn_tile_near_home(HOME);
        ASSERT_TRUE(found.ok) << c.name;
        // Local tiles become world tiles by adding the chunk's origin: {16, 16} in chunk {20, 0}
        // is {656, 16}.
        EXPECT_EQ(found.tile, world_tile(HOME.x * 32 + c.expected.x, HOME.y * 32 + c.expected.y)) << c.name;
    }
}

TEST_F(StarterTileSearch, HomeWithoutGrassWaitsForRingOneThenTakesItsFirstChunk) {
    add_test_chunk(HOME, group, ChunkGenerationState::READY, TILE_TYPE::WATER);
    EXPECT_FALSE(find_starter_spawn_tile_near_home(HOME).ok);
    // The ring's chunks were asked for; none of ring two.
    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx) EXPECT_NE(get_chunk(chunk_key(HOME.x + dx, HOME.y + dy)), nullptr);
    EXPECT_EQ(get_chunk(chunk_key(HOME.x - 2, HOME.y - 2)), nullptr);

    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx)
            if (dx || dy) add_test_chunk(chunk_key(HOME.x + dx, HOME.y + dy), group);
    // HOME was skipped in the loop and is still water. The first chunk of the ring, row by row
    // from the lowest, is {19, -1}, and its centre is the tile {624, -16}.
    StarterTile found = find_starter_spawn_tile_near_home(HOME);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.tile, world_tile((HOME.x - 1) * 32 + 16, (HOME.y - 1) * 32 + 16));
}

// Under load the ring's chunks can finish generating before the home's own: the unit still waits
// for the home, which may have GRASS of its own.
TEST_F(StarterTileSearch, AReadyRingDoesNotStandInForAHomeStillGenerating) {
    Chunk* home = add_test_chunk(HOME, group, ChunkGenerationState::GENERATING_TILES);
    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx)
            if (dx || dy) add_test_chunk(chunk_key(HOME.x + dx, HOME.y + dy), group);
    EXPECT_FALSE(find_starter_spawn_tile_near_home(HOME).ok);
    // The search stops at the home, so it must not ask for chunks of ring two either.
    EXPECT_EQ(get_chunk(chunk_key(HOME.x - 2, HOME.y - 2)), nullptr);

    home->generation_state = ChunkGenerationState::READY;
    StarterTile found = find_starter_spawn_tile_near_home(HOME);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.tile, world_tile(HOME.x * 32 + 16, HOME.y * 32 + 16));
}

TEST_F(StarterTileSearch, ChunkNotReadyHasNoTile) {
    add_test_chunk(HOME, group, ChunkGenerationState::FINALIZING);
    // The first chunk exists but is one state short of READY, the second does not exist; both give
    // a failed result rather than a tile.
    EXPECT_FALSE(find_traversable_tile_in_ready_chunk(HOME).ok);
    EXPECT_FALSE(find_traversable_tile_in_ready_chunk({5, 5}).ok);
}

// What the world holds for the player: units, and stacks by kind with their counts.
struct Holdings {
    s64 units = 0;
    s64 gold_stacks = 0;
    s64 gold = 0;
    s64 axes = 0;
    world_pos unit_pos;
};

// Counts what the player owns in the active groups, leaving out whatever is flagged DESTROYED. The
// item pools are read under item_pools_mutex, which is held for the whole count. unit_pos is
// overwritten by each unit found, so it means something only when units is 1.
Holdings holdings(player_id player) {
    Holdings out;
    std::lock_guard lock(item_pools_mutex);
    for (ChunkGroup* g : tilemap.active_groups) {
        storage_array<Brimlet>(g->entities).for_each([&](const Brimlet& unit) {
            if (unit.owner_id != player || has_flag(unit.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
            ++out.units;
            out.unit_pos = unit.p;
        });
        for (const ItemStack& stack : g->item_pool.stacks) {
            if (stack.owner_id != player || has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
            if (stack.item_type == type_of<Gold>()) {
                ++out.gold_stacks;
                out.gold += stack.count;
            }
            if (stack.item_type == type_of<Axe>()) out.axes += stack.count;
        }
    }
    return out;
}

class StarterIssue : public ClaimsWorld {
public:
    void SetUp() override {
        ClaimsWorld::SetUp();
    }
    // The marker comes back as the database's text for a boolean: "t" once the bundle is issued,
    // "f" before.
    std::string marker(u64 id) { return db.query_value(format("SELECT starting_bundle_issued FROM users WHERE id = %", id)); }
};

TEST_F(StarterIssue, UnitBundleAndCameraOnTheHomeCentre) {
    test_support::InProcessServer server;
    ASSERT_TRUE(server.ok());
    Player* player = nullptr;
    auto client = server.logged_in_client(101, &player);
    ASSERT_TRUE(client);
    // The login has already made the player record, so add_account adds just the database rows and
    // returns that record. The pointer in player thus stays the one the client's peer is bound to.
    add_account(101);
    add_test_chunk(HOME, group);

    queue_starter_state_if_needed(101, HOME);
    process_pending_starter_states();
    EXPECT_TRUE(pending_starter_states.empty()) << log.dump();

    // The middle tile is {656, 16} and a tile is 32 units wide, so its centre is 656 * 32 + 16 =
    // 21008 by 16 * 32 + 16 = 528.
    const world_pos centre{f32(HOME.x * 32 + 16) * 32 + 16, 16.0f * 32 + 16};
    Holdings held = holdings(101);
    EXPECT_EQ(held.units, 1);
    EXPECT_EQ(held.unit_pos.x, centre.x);
    EXPECT_EQ(held.unit_pos.y, centre.y);
    EXPECT_EQ(held.gold_stacks, 1);
    EXPECT_EQ(held.gold, 1000);
    EXPECT_EQ(held.axes, 1);
    EXPECT_EQ(marker(101), "t");
    EXPECT_EQ(db.query_value("SELECT format('%s %s %s', camera_x, camera_y, camera_position_set) FROM users "
                             "WHERE id = 101"),
              format("% % t", centre.x, centre.y));
    EXPECT_TRUE(player->saved_camera_pos_set);

    auto camera = client->wait_for_event(u16(RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT));
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->body.size(), 8u);
    f32 xy[2];
    // The body is two f32 values, x and then y, copied out because the byte buffer need not be
    // aligned for them.
    std::memcpy(xy, camera->body.data(), 8);
    EXPECT_EQ(xy[0], centre.x);
    EXPECT_EQ(xy[1], centre.y);

    // A later login queues again; the next pass finds the marker and gives nothing.
    queue_starter_state_if_needed(101, HOME);
    process_pending_starter_states();
    EXPECT_TRUE(pending_starter_states.empty());
    EXPECT_EQ(holdings(101).units, 1);
    EXPECT_EQ(holdings(101).gold, 1000);
}

TEST_F(StarterIssue, WaitsWhileTheHomeIsNotReady) {
    add_account(101);
    Chunk* home = add_test_chunk(HOME, group, ChunkGenerationState::GENERATING_TILES);
    queue_starter_state_if_needed(101, HOME);
    // Several passes show that waiting neither drops the entry nor adds a second one, and that
    // nothing is given piecemeal meanwhile.
    for (int pass = 0; pass < 3; ++pass) process_pending_starter_states();
    ASSERT_EQ(pending_starter_states.size(), 1u);
    EXPECT_EQ(holdings(101).units, 0);
    EXPECT_EQ(marker(101), "f");

    home->generation_state = ChunkGenerationState::READY;
    process_pending_starter_states();
    EXPECT_TRUE(pending_starter_states.empty()) << log.dump();
    EXPECT_EQ(holdings(101).units, 1);
    EXPECT_EQ(marker(101), "t");
}

TEST_F(StarterIssue, RetriesAfterALaterFailureGiveOneUnitAndOneBundle) {
    add_account(101);
    add_test_chunk(HOME, group);
    // The marker's write is refused by the database until the trigger goes.
    ASSERT_EQ(db.exec("CREATE FUNCTION refuse_marker() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'marker "
                      "refused'; END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse_marker BEFORE UPDATE OF "
                      "starting_bundle_issued ON users FOR EACH ROW EXECUTE FUNCTION refuse_marker()"),
              "");
    queue_starter_state_if_needed(101, HOME);
    // Each pass gets as far as the marker and fails there, hence three lines and one entry still
    // queued. Whatever a failed pass has handed out must be undone or found again by the next, or
    // four passes would give four units.
    for (int pass = 0; pass < 3; ++pass) process_pending_starter_states();
    ASSERT_EQ(pending_starter_states.size(), 1u);
    EXPECT_EQ(log.count_starting("Starting bundle issuance marker failed for player 101: "), 3) << log.dump();

    ASSERT_EQ(db.exec("DROP TRIGGER refuse_marker ON users"), "");
    process_pending_starter_states();
    EXPECT_TRUE(pending_starter_states.empty()) << log.dump();
    Holdings held = holdings(101);
    EXPECT_EQ(held.units, 1);
    EXPECT_EQ(held.gold_stacks, 1);
    EXPECT_EQ(held.gold, 1000);
    EXPECT_EQ(held.axes, 1);
    EXPECT_EQ(marker(101), "t");
}

TEST_F(StarterIssue, MarkerAlreadySetGivesNothing) {
    add_account(101);
    add_test_chunk(HOME, group);
    // The marker is set by hand with no unit or item in the world, so the marker alone, not what
    // the player holds, has to stop the pass.
    ASSERT_EQ(db.exec("UPDATE users SET starting_bundle_issued = true WHERE id = 101"), "");
    queue_starter_state_if_needed(101, HOME);
    process_pending_starter_states();
    EXPECT_TRUE(pending_starter_states.empty());
    EXPECT_EQ(holdings(101).units, 0);
    EXPECT_EQ(holdings(101).gold, 0);
}

}  // namespace
