// The start-up load of the accounts and the home claims against the real test database, and
// the reload of a world reset, which replaces what the tables held instead of adding to it.
#include <gtest/gtest.h>

#include "game/home_claims.h"
#include "game/player.h"
#include "game/server/server.h"
#include "game/server/starter_state.h"
#include "tests/game/server/db_test_support.h"
#include "tests/support/test_world.h"

namespace {

using db_test::DbFixture;

// Each test starts from two accounts and two claims in the database and from empty tables in
// memory. The loader takes no connection argument, so the fixture opens the global main_db for it.
class AccountLoad : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        clear_chunk_claims();
        clear_pending_starter_states();
        connect_and_migrate(main_db);
        // The tables must exist by now, hence the migration first. Colour -8388353 is 0xFF8000FF
        // read as a signed 32-bit number. The claims go in with spiral index 2 before 0, and index
        // 1 stays free.
        ASSERT_EQ(db.exec("INSERT INTO subscriptions VALUES (7, '', '', 'active'), (8, '', '', 'active');"
                          "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, "
                          "colour, camera_x, camera_y, camera_position_set) VALUES "
                          "(7, 'seven', '', '', '', '', 7, -8388353, 12.5, -3.25, true), "
                          "(8, 'eight', '', '', '', '', 8, 255, 0, 0, false);"
                          "INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (3, -30, 8, 2), "
                          "(20, 0, 7, 0)"),
                  "");
    }
    // main_db and the in-memory tables are globals that outlive the fixture, so they are cleaned
    // up here, before the base fixture ends.
    void TearDown() override {
        db_disconnect(main_db);
        clear_chunk_claims();
        clear_pending_starter_states();
        test_support::reset_test_world();
        DbFixture::TearDown();
    }
};

TEST_F(AccountLoad, AccountsBecomeLoggedOutPlayersAndClaimsAreRemembered) {
    ASSERT_TRUE(load_persistent_server_state(false)) << log.dump();
    // The two inserted accounts join two that the migrated database already holds, one of them
    // gaia with id 0.
    EXPECT_TRUE(log.has("Loaded 4 account records from the database.")) << log.dump();
    EXPECT_TRUE(log.has("Loaded 2 chunk claims from the database."));
    EXPECT_TRUE(log.has("Loaded player account id=8 username='eight' packed_colour=0x000000FF decoded_colour={0, 0, 0}"));

    ASSERT_EQ(player_count(), 4);
    Player* seven = get_player(player_id(7));
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->username, "seven");
    // The colour unpacks from the top byte down: 0xFF gives 1, 0x80 gives 128/255 and 0x00 gives
    // 0. The lowest byte, 0xFF, is not part of these three.
    EXPECT_EQ(seven->colour.x, 1.0f);
    EXPECT_EQ(seven->colour.y, 128.0f / 255.0f);
    EXPECT_EQ(seven->colour.z, 0.0f);
    EXPECT_EQ(seven->saved_camera_pos, (vec2{12.5f, -3.25f}));
    EXPECT_TRUE(seven->saved_camera_pos_set);
    EXPECT_FALSE(seven->logged_in);
    EXPECT_EQ(seven->peer, nullptr);
    EXPECT_EQ(get_player("gaia")->id, player_id(0));

    ASSERT_NE(get_home_claim(player_id(8)), nullptr);
    EXPECT_EQ(get_home_claim(player_id(8))->key, chunk_key(3, -30));
    EXPECT_EQ(chunk_claims_by_key.size(), 2u);
    // The next index follows the highest stored one, 2, and not the number of claims, which would
    // give 2 again.
    EXPECT_EQ(next_home_spiral_index, 3);
}

TEST_F(AccountLoad, AResetReloadReplacesPlayersClaimsAndPendingStarterStates) {
    // Player 99 and the claim and starter state that go with it exist only in memory. Nothing in
    // the database can bring them back, so whatever survives the reload was not cleared.
    Player stray;
    stray.id = 99;
    stray.username = "stray";
    put_player(stray);
    remember_chunk_claim(ChunkClaim{chunk_key(40, 40), player_id(99), 9});
    pending_starter_states.push_back(PendingStarterState{player_id(99), chunk_key(40, 40)});

    ASSERT_TRUE(load_persistent_server_state(true)) << log.dump();
    EXPECT_EQ(get_player(player_id(99)), nullptr);
    EXPECT_EQ(player_count(), 4);
    EXPECT_EQ(get_home_claim(player_id(99)), nullptr);
    EXPECT_EQ(chunk_claims_by_key.count(chunk_key(40, 40)), 0u);
    EXPECT_EQ(home_claims_by_player.size(), 2u);
    // Again one past the stored index 2; the stray claim's index 9 leaves no trace.
    EXPECT_EQ(next_home_spiral_index, 3);
    EXPECT_TRUE(pending_starter_states.empty());
}

TEST_F(AccountLoad, AFailedAccountReadStopsTheLoad) {
    // Renaming the table makes the account query fail while the connection itself stays usable.
    ASSERT_EQ(db.exec("ALTER TABLE users RENAME TO users_gone"), "");
    EXPECT_FALSE(load_persistent_server_state(false));
    EXPECT_EQ(log.count_starting("Failed to load account records from the database: "), 1) << log.dump();
    // The prefix also covers the claims message, so this shows that the load ended before
    // reporting claims, although their table is still in place.
    EXPECT_EQ(log.count_starting("Loaded "), 0);
}

}  // namespace
