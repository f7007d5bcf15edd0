// The account rows against the real test database: the users row with its subscriptions row
// (synchronous and queued), the claims in spiral order, the camera columns, and the
// starting-bundle flag.
#include <gtest/gtest.h>

#include "game/id_counters.h"
#include "game/server/account_rows.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

// The tests write through state and check with separate queries through value(), so they see what
// the database really stores. Ids come from global counters in the program, which is why SetUp
// initializes them once the schema is in place.
class AccountRows : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        connect_and_migrate(state);
        DbResult ids = db_initialize_application_ids(state);
        ASSERT_TRUE(ids.ok) << ids.error;
    }

    // The ASSERT macros need a function returning void, so a failed create is recorded with EXPECT
    // and the test runs on with whatever id came back.
    player_id create(const std::string& name) {
        DbCreateUser created = db_create_user(state, name);
        EXPECT_TRUE(created.ok) << created.error;
        return created.id;
    }
};

TEST_F(AccountRows, SynchronousCreateTakesThePlayerIdFirstAndWritesBothRows) {
    // The two counters start far apart, so a player id and a subscription id that were swapped
    // would show in the rows.
    next_player_id.store(40);
    next_subscription_id.store(70);
    DbCreateUser created = db_create_user(state, "Érik");
    ASSERT_TRUE(created.ok) << created.error;
    EXPECT_EQ(created.id, player_id(40));
    // concat_ws folds the row into one string to compare, with booleans printed as t or f. It
    // skips NULLs, so a NULL column would show up as a missing word.
    EXPECT_EQ(value("SELECT concat_ws(' ', id, stripe_subscription_id = '', stripe_checkout_id = '', status) "
                    "FROM subscriptions WHERE id = 70"),
              "70 t t active");
    EXPECT_EQ(value("SELECT concat_ws(' ', id, username, password = '', subscription_id, starting_bundle_issued, "
                    "camera_position_set) FROM users WHERE id = 40"),
              "40 Érik t 70 f f");
    // The time taken varies from run to run, so only the start and the end of the log line are
    // compared.
    std::string finish = log.find_starting("create.users ok rows=1 ");
    EXPECT_TRUE(finish.ends_with("ms id=40")) << log.dump();

    // A name already present fails with the server's text and id 0; both ids are spent.
    DbCreateUser again = db_create_user(state, "Érik");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.id, player_id(0));
    EXPECT_NE(again.error.find("duplicate key"), std::string::npos) << again.error;
    // The first create took 40 and 70, the refused one 41 and 71. Ids are drawn before the
    // database answers and are not handed back.
    EXPECT_EQ(next_player_id.load(), 42);
    EXPECT_EQ(next_subscription_id.load(), 72);
}

TEST_F(AccountRows, PipelinedWritesJoinTheFrameBatch) {
    next_player_id.store(50);
    next_subscription_id.store(50);
    // From here on the same calls queue their statements. An ok result then means accepted, not
    // yet stored.
    ASSERT_TRUE(db_async_start(state));
    DbCreateUser created = db_create_user(state, "queued");
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.id, player_id(50));
    // The id comes from the counter, so later writes can name the player before its row exists.
    // They must still run after the insert, or this update would find no row to change.
    ASSERT_TRUE(db_update_player_camera_position(state, created.id, vec2{1.5f, 2.0f}).ok);
    ASSERT_TRUE(db_mark_starting_bundle_issued(state, created.id).ok);
    ASSERT_TRUE(db_insert_chunk_claim(state, ChunkClaim{chunk_key(4, 5), created.id, 3}).ok);
    // No frame has run yet, so the new user is not visible to a query.
    EXPECT_EQ(value("SELECT count(*) FROM users WHERE username = 'queued'"), "0");
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(value("SELECT concat_ws(' ', camera_x, camera_y, camera_position_set, starting_bundle_issued) FROM "
                    "users WHERE id = 50"),
              "1.5 2 t t");
    EXPECT_EQ(value("SELECT concat_ws(' ', x, y, owner_id, spiral_index) FROM chunk_claims"), "4 5 50 3");
}

TEST_F(AccountRows, ClaimsComeBackInSpiralOrderAndEachOwnerHasOne) {
    player_id a = create("a"), b = create("b"), c = create("c");
    // The claims go in with spiral indexes 2, 0, 1 and must come back as 0, 1, 2, whatever the
    // order of insertion.
    ASSERT_TRUE(db_insert_chunk_claim(state, ChunkClaim{chunk_key(3, -30), c, 2}).ok);
    ASSERT_TRUE(db_insert_chunk_claim(state, ChunkClaim{chunk_key(20, 0), a, 0}).ok);
    ASSERT_TRUE(db_insert_chunk_claim(state, ChunkClaim{chunk_key(-20, 18), b, 1}).ok);
    EXPECT_EQ(log.count_starting("create.chunk_claims ok rows=1 "), 3);

    DbChunkClaims read = db_read_chunk_claims(state);
    ASSERT_TRUE(read.ok) << read.error;
    std::vector<ChunkClaim> expected = {{chunk_key(20, 0), a, 0}, {chunk_key(-20, 18), b, 1}, {chunk_key(3, -30), c, 2}};
    EXPECT_EQ(read.claims, expected);

    // Chunk (50, 50) and index 7 are both unused, so the repeated owner is the only conflict. The
    // constraint named in the error confirms it.
    DbResult second = db_insert_chunk_claim(state, ChunkClaim{chunk_key(50, 50), a, 7});
    EXPECT_FALSE(second.ok);
    EXPECT_NE(second.error.find("chunk_claims_owner"), std::string::npos) << second.error;
    EXPECT_EQ(value("SELECT count(*) FROM chunk_claims"), "3");
}

TEST_F(AccountRows, AccountsReadBackEveryColumnTheLoadUses) {
    player_id id = create("cam");
    ASSERT_TRUE(db_update_player_camera_position(state, id, vec2{12.5f, -3.25f}).ok);
    // The column holds a signed number, so 0xFF8000FF is stored as -8388353. The read must turn it
    // back into the same unsigned value.
    ASSERT_EQ(db.exec(format("UPDATE users SET colour = % WHERE id = %", s64(s32(0xFF8000FFu)), id)), "");

    DbAccounts read = db_read_accounts(state);
    ASSERT_TRUE(read.ok) << read.error;
    // The world owner and the seeded account come first.
    ASSERT_EQ(read.accounts.size(), 3u);
    const Account* cam = nullptr;
    for (const Account& account : read.accounts)
        if (account.id == id) cam = &account;
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->username, "cam");
    EXPECT_EQ(cam->colour, 0xFF8000FFu);
    // 12.5 and -3.25 have exact binary forms, so they can be compared for equality after the round
    // trip.
    EXPECT_EQ(cam->camera_x, 12.5f);
    EXPECT_EQ(cam->camera_y, -3.25f);
    EXPECT_TRUE(cam->camera_position_set);
    // The creation time depends on when the test runs, so it only has to be set.
    EXPECT_GT(cam->created, 0);
    // This test never writes the row with id 1, so these are the values it was seeded with.
    for (const Account& account : read.accounts) {
        if (account.id != 1) continue;
        EXPECT_EQ(account.username, "ondrel");
        EXPECT_EQ(account.email, "ondrel@brimlets.invalid");
        EXPECT_EQ(account.colour, 0xFFFFFFFFu);
        EXPECT_FALSE(account.camera_position_set);
    }
}

TEST_F(AccountRows, StartingBundleFlagIsSetOnceAndMissingRowsAreNamed) {
    player_id id = create("bundle");
    DbBundleIssued before = db_starting_bundle_issued(state, id);
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_FALSE(before.issued);
    ASSERT_TRUE(db_mark_starting_bundle_issued(state, id).ok);
    // Marking a second time must succeed as well, so a caller may repeat the call without asking
    // first whether the flag is set.
    ASSERT_TRUE(db_mark_starting_bundle_issued(state, id).ok);
    DbBundleIssued after = db_starting_bundle_issued(state, id);
    ASSERT_TRUE(after.ok);
    EXPECT_TRUE(after.issued);

    // An unknown player is reported as an error, so it cannot be mistaken for a player whose
    // bundle is still due.
    DbBundleIssued missing = db_starting_bundle_issued(state, player_id(999));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "starting bundle player not found");
}

}  // namespace
