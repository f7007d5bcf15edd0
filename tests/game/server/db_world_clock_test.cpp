// The world clock row and the clock's persistence cadence on the main connection.
#include <gtest/gtest.h>

#include "engine/frame_clock.h"
#include "game/player.h"
#include "game/server/server.h"
#include "game/world_clock.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

// Runs on main_db instead of the fixture's own state, because update_world_clock and
// persist_world_clock take no connection and work on the globals.
class DbWorldClock : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        // The clock, both uptimes and the retry are globals that outlive a test. Without this
        // reset an uptime left by an earlier test would shift the moments at which the next write
        // or broadcast is due.
        world_clock = WorldClock{};
        world_clock_last_broadcast_uptime = 0;
        world_clock_last_persistence_uptime = 0;
        world_clock_persist_retry = DbRetry{};
        server_uptime = 0;
        connect_and_migrate(main_db);
    }
    void TearDown() override {
        db_disconnect(main_db);
        clear_players();  // the load's accounts, with their task managers
        DbFixture::TearDown();
    }
    // Reads through the fixture's value(), not through main_db, so a write still waiting in
    // main_db's pipeline does not show. The column is cast to text to compare the digits as
    // stored.
    std::string stored() const { return value("SELECT elapsed_game_seconds::text FROM world_clock WHERE id = 1"); }
};

TEST_F(DbWorldClock, ValueIsStoredAtSixDigitsAndReadBackAsStored) {
    DbWorldClockRead fresh = db_read_world_clock(main_db);
    ASSERT_TRUE(fresh.ok) << fresh.error;
    // A migrated database already has the row, at 21600 seconds, which is six hours.
    EXPECT_EQ(fresh.elapsed_game_seconds, 21600.0);

    log.clear();
    // At six decimals this is 1234.567890, and the text drops the last zero.
    DbResult written = db_upsert_world_clock(main_db, 1234.5678901234);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(stored(), "1234.56789");
    EXPECT_EQ(log.count_containing("upsert.world_clock sql=\"INSERT INTO world_clock (id, elapsed_game_seconds) "
                                   "VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET elapsed_game_seconds = "
                                   "EXCLUDED.elapsed_game_seconds\" params=elapsed=1234.56789"),
              1)
        << log.dump();
    EXPECT_EQ(log.count_starting("upsert.world_clock ok "), 1);
    DbWorldClockRead read = db_read_world_clock(main_db);
    ASSERT_TRUE(read.ok);
    // Compared exactly: the read must give the double of the stored decimal, not the longer value
    // that was passed in.
    EXPECT_EQ(read.elapsed_game_seconds, 1234.56789);
    EXPECT_EQ(log.count_starting("read.world_clock ok rows=1 "), 1);

    // Many game days with a fraction: more digits than a 32-bit float holds.
    ASSERT_TRUE(db_upsert_world_clock(main_db, 987654321.123456).ok);
    read = db_read_world_clock(main_db);
    EXPECT_EQ(read.elapsed_game_seconds, 987654321.123456);
    // A 32-bit float keeps about seven significant digits; the nearest one here is 987654336, off
    // by almost 15 seconds.
    EXPECT_NE(read.elapsed_game_seconds, f64(f32(987654321.123456)));
}

TEST_F(DbWorldClock, MissingRowFailsTheReadAndTheLoad) {
    ASSERT_EQ(db.exec("DELETE FROM world_clock"), "");
    DbWorldClockRead read = db_read_world_clock(main_db);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "read.world_clock expected 1 row, got 0");
    EXPECT_EQ(log.count("read.world_clock expected 1 row, got 0"), 1);
    // The load gives up on a missing row and does not start from a default clock.
    EXPECT_FALSE(load_persistent_server_state(false));
    EXPECT_TRUE(log.has("Failed to load world clock: read.world_clock expected 1 row, got 0"));

    // A write puts the row back.
    ASSERT_TRUE(db_upsert_world_clock(main_db, 10).ok);
    EXPECT_EQ(stored(), "10");
}

TEST_F(DbWorldClock, NegativeStoredValueLoadsAsZeroWithRateOne) {
    ASSERT_EQ(db.exec("UPDATE world_clock SET elapsed_game_seconds = -5"), "");
    // Set away from 1 so that the load's reset of the rate can be seen.
    world_clock.rate = 3.0;
    ASSERT_TRUE(load_persistent_server_state(false)) << log.dump();
    EXPECT_EQ(world_clock.elapsed_game_seconds, 0.0);
    EXPECT_EQ(world_clock.rate, 1.0);

    ASSERT_EQ(db.exec("UPDATE world_clock SET elapsed_game_seconds = 'NaN'"), "");
    // The load before left 0 here; 7 makes sure that the 0 below comes from this load. NaN is a
    // case of its own, since a plain "less than zero" test is false for it.
    world_clock.elapsed_game_seconds = 7;
    ASSERT_TRUE(load_persistent_server_state(false));
    EXPECT_EQ(world_clock.elapsed_game_seconds, 0.0);

    ASSERT_EQ(db.exec("UPDATE world_clock SET elapsed_game_seconds = 90000.25"), "");
    ASSERT_TRUE(load_persistent_server_state(true));
    EXPECT_EQ(world_clock.elapsed_game_seconds, 90000.25);
}

TEST_F(DbWorldClock, WrittenEveryThirtySecondsOfUptimeAndRetriedOnTheBackoffAfterAFailure) {
    world_clock.elapsed_game_seconds = 1000;
    // The last write counts as uptime 0, so 29.99 is too early and exactly 30 is enough. The time
    // step of 0 keeps the elapsed value as assigned.
    server_uptime = 29.99;
    update_world_clock(0);
    EXPECT_EQ(stored(), "21600");
    server_uptime = 30.0;
    update_world_clock(0);
    EXPECT_EQ(stored(), "1000");
    EXPECT_EQ(world_clock_last_persistence_uptime, 30.0);

    world_clock.elapsed_game_seconds = 2000;
    // The interval runs from the last write at 30: 59.5 is 29.5 s later, 60.25 is 30.25 s later
    // and becomes the new base.
    server_uptime = 59.5;
    update_world_clock(0);
    EXPECT_EQ(stored(), "1000");
    server_uptime = 60.25;
    update_world_clock(0);
    EXPECT_EQ(stored(), "2000");

    // A failing write is logged and tried again 1 s later, then 2 s, then 4 s: never every frame.
    ASSERT_EQ(db.exec("ALTER TABLE world_clock ADD CONSTRAINT small CHECK (elapsed_game_seconds < 2500)"), "");
    world_clock.elapsed_game_seconds = 3000;
    log.clear();
    struct Frame {
        f64 uptime;
        s64 failures_logged;
    };
    // The write is due at 60.25 + 30 = 90.25 and fails. The retries fall at 91.25 and 93.25, and
    // the next one would be at 97.25, so 97.0 adds nothing. failures_logged is the running total
    // since the log was cleared.
    for (Frame frame : {Frame{90.25, 1}, {90.26, 1}, {91.2, 1}, {91.25, 2}, {92.0, 2}, {93.2, 2}, {93.25, 3},
                        {97.0, 3}}) {
        server_uptime = frame.uptime;
        update_world_clock(0);
        EXPECT_EQ(log.count_starting("World-clock persistence failed: upsert.world_clock failed: ERROR:  new row"),
                  frame.failures_logged)
            << "uptime " << frame.uptime << "\n"
            << log.dump();
    }
    // A failed write leaves the time of the last good one alone.
    EXPECT_EQ(world_clock_last_persistence_uptime, 60.25);
    EXPECT_EQ(stored(), "2000");

    // The retry that succeeds writes the clock and ends the backoff: the next failure waits 1 s.
    ASSERT_EQ(db.exec("ALTER TABLE world_clock DROP CONSTRAINT small"), "");
    server_uptime = 97.25;
    update_world_clock(0);
    EXPECT_EQ(stored(), "3000");
    EXPECT_EQ(world_clock_last_persistence_uptime, 97.25);
    EXPECT_EQ(world_clock_persist_retry.failures, 0);

    // Without a connection nothing is written or logged.
    db_disconnect(main_db);
    log.clear();
    // Far past the interval, so a write would be due; only the closed connection holds it back.
    server_uptime = 200;
    update_world_clock(0);
    EXPECT_FALSE(persist_world_clock());
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(DbWorldClock, FrameUpdateAdvancesTheClockAndKeepsTheBroadcastCadence) {
    world_clock.elapsed_game_seconds = 100;
    world_clock.rate = 2.0;
    server_uptime = 9.9;
    update_world_clock(0.25);
    // 0.25 s at rate 2 adds 30 game seconds, so at rate 1 a real second is 60 game seconds.
    EXPECT_EQ(world_clock.elapsed_game_seconds, 130.0);
    EXPECT_EQ(world_clock_last_broadcast_uptime, 0.0);
    // A broadcast is due 10 s after the last one: 10.0 meets that from 0, while 19.0 is only 9 s
    // after 10.0.
    server_uptime = 10.0;
    update_world_clock(0.0);
    EXPECT_EQ(world_clock_last_broadcast_uptime, 10.0);
    server_uptime = 19.0;
    update_world_clock(0.0);
    EXPECT_EQ(world_clock_last_broadcast_uptime, 10.0);
}

TEST_F(DbWorldClock, PipelinedWriteJoinsTheFrameBatch) {
    ASSERT_TRUE(db_async_start(main_db));
    // In pipeline mode the call returns once the statement is queued, so ok does not yet mean that
    // the server took it.
    DbResult written = db_upsert_world_clock(main_db, 5000);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(main_db.unsynced_count, 1);
    EXPECT_EQ(stored(), "21600");
    // The sync closes the batch; the new value is visible to other connections only after the
    // replies have been pumped in.
    ASSERT_TRUE(db_async_sync_frame(main_db));
    ASSERT_TRUE(pump_until(main_db, [&] { return db_pending_count(main_db) == 0; })) << log.dump();
    EXPECT_EQ(stored(), "5000");
}

}  // namespace
