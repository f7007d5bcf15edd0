// The main connection lost while pipelined: reported once, reset in the background on the
// backoff while frames go on and writes queue, and nothing lost once the reset succeeds; the
// shut-down drain that keeps resetting until its deadline or a second stop signal; and the
// frame flush's backlog gate. The database's outage is its own database refusing connections
// (ALLOW_CONNECTIONS false) after the backend was terminated, so the shared test cluster keeps
// running.
#include <gtest/gtest.h>
#include <poll.h>

#include <regex>

#include "engine/frame_clock.h"
#include "tests/game/server/db_test_support.h"

namespace {

using namespace std::chrono_literals;
using db_test::DbFixture;
using db_test::Session;
using Clock = std::chrono::steady_clock;

constexpr const char* UPSERT_SQL =
    "INSERT INTO pipe_rows (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";

TEST(DbBackoff, WaitsDoubleFromOneSecondAndStopAtThirty) {
    struct Case {
        s32 failures;
        f64 wait;
    };
    for (Case c : {Case{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {1000, 30}, {INT32_MAX, 30}})
        EXPECT_EQ(db_backoff_seconds(c.failures), c.wait) << c.failures;

    // A retry is due at once until it fails, then after each wait in turn, and at once again
    // after a success.
    DbRetry retry;
    EXPECT_TRUE(db_retry_due(retry, 0));
    db_retry_failed(retry, 10);
    EXPECT_FALSE(db_retry_due(retry, 10.99));
    EXPECT_TRUE(db_retry_due(retry, 11));
    db_retry_failed(retry, 11);
    EXPECT_FALSE(db_retry_due(retry, 12.99));
    EXPECT_TRUE(db_retry_due(retry, 13));
    db_retry_succeeded(retry);
    EXPECT_TRUE(db_retry_due(retry, 13));
    EXPECT_EQ(retry.failures, 0);
}

class DbConnectionLoss : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        ASSERT_EQ(db.exec("CREATE TABLE pipe_rows (id int8 PRIMARY KEY, v int8 NOT NULL)"), "");
        connect(state);
        ASSERT_TRUE(db_async_start(state)) << log.dump();
        ASSERT_TRUE(admin.ok());
    }
    void TearDown() override {
        server_stop_signal_count.store(0);
        // Whatever failed, the database accepts connections again before the record closes.
        (void)admin.exec("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true");
        DbFixture::TearDown();
    }

    bool upsert(s64 id, s64 v) {
        DbParams params;
        params.add_int8(id);
        params.add_int8(v);
        return db_async_send_params(state, "upsert", "pipe_rows", u64(id), UPSERT_SQL, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    }
    // The outage: no new connection to the test's database, and the record's backend ended.
    void take_the_database_away() {
        ASSERT_EQ(admin.exec("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS false"), "");
        ASSERT_EQ(admin.exec("SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(state.connection)) + ")"),
                  "");
    }
    void bring_the_database_back() {
        ASSERT_EQ(admin.exec("ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS true"), "");
    }
    // One frame's database work as the main loop does it: its writes, the sync, the pump; then
    // the rest of a 10 ms frame. Returns the milliseconds the database work took.
    f64 frame(s64 write_id) {
        auto start = Clock::now();
        if (write_id != 0) {
            EXPECT_TRUE(upsert(write_id, write_id));
        }
        EXPECT_TRUE(db_async_sync_frame(state));
        db_async_pump(state);
        f64 ms = std::chrono::duration<f64, std::milli>(Clock::now() - start).count();
        (void)::poll(nullptr, 0, 10);
        return ms;
    }
    s64 problem_lines() const { return s64(log.errors().size() + log.warnings().size()); }

    // On another database: a session cannot close its own database to connections.
    Session admin{test_support::TestDatabase::url_for("postgres")};
};

TEST_F(DbConnectionLoss, TerminatedBackendIsReportedOnceResetInTheBackgroundAndLosesNoWrite) {
    for (s64 id = 1; id <= 20; ++id) ASSERT_TRUE(upsert(id, id));
    ASSERT_TRUE(db_async_drain(state));
    // A batch in flight when the backend ends: the lock keeps it from committing.
    Session blocker(db.url());
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE pipe_rows IN ACCESS EXCLUSIVE MODE;"), "");
    for (s64 id = 1; id <= 40; ++id) ASSERT_TRUE(upsert(id, 100 + id));
    ASSERT_TRUE(db_async_sync_frame(state));
    db_async_pump(state);
    ASSERT_EQ(db_pending_count(state), 41);
    log.clear();
    take_the_database_away();
    ASSERT_EQ(blocker.exec("ROLLBACK"), "");

    // 2.5 s of frames while the database refuses: each frame writes a row of its own.
    s64 next_id = 1000;
    f64 slowest_ms = 0;
    auto outage_start = Clock::now();
    while (Clock::now() - outage_start < 2500ms) slowest_ms = std::max(slowest_ms, frame(next_id++));
    EXPECT_TRUE(state.connection_lost);
    EXPECT_EQ(log.count_starting("Database connection lost: "), 1) << log.dump();
    EXPECT_NE(log.find_starting("Database connection lost: ").find("terminating connection due to administrator"),
              std::string::npos)
        << log.dump();
    // The first attempt 1 s after the loss, the second 2 s after that: one problem line each.
    std::string attempt = log.find_starting("Database reconnect attempt 1 failed, next in 2 s: ");
    EXPECT_NE(attempt.find("is not currently accepting connections"), std::string::npos) << log.dump();
    EXPECT_EQ(log.count_starting("Database reconnect attempt "), 1) << log.dump();
    EXPECT_EQ(problem_lines(), 2) << log.dump();
    // The frames kept their pace: the database work of a frame never waited.
    EXPECT_LT(slowest_ms, 100.0);
    EXPECT_GT(next_id - 1000, 100);

    bring_the_database_back();
    auto until = Clock::now() + 10s;
    while (state.connection_lost && Clock::now() < until) frame(next_id++);
    ASSERT_FALSE(state.connection_lost) << log.dump();
    std::string restored = log.find_starting("Database connection restored after ");
    EXPECT_TRUE(std::regex_match(restored, std::regex(R"(Database connection restored after [23]\.\d s\.)")))
        << restored << "\n"
        << log.dump();
    EXPECT_EQ(log.count_starting("Database reconnect attempt "), 1) << log.dump();

    until = Clock::now() + 20s;
    while (!settled() && Clock::now() < until) frame(0);
    ASSERT_TRUE(settled()) << log.dump();
    EXPECT_EQ(log.count_starting("Database connection lost: "), 1);
    EXPECT_EQ(problem_lines(), 2) << log.dump();
    // Every write: the lost batch's, and each frame's of the outage and after.
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id <= 40 AND v = 100 + id"), "40");
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id >= 1000 AND v = id"), std::to_string(next_id - 1000));
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows"), std::to_string(40 + next_id - 1000));
}

TEST_F(DbConnectionLoss, ShutdownDrainResetsUntilItsDeadlineAndASecondStopSignalEndsItAtOnce) {
    take_the_database_away();
    ASSERT_TRUE(pump_until(state, [&] { return state.connection_lost; }, 5s)) << log.dump();
    // A write of the outage: it waits for the reset.
    ASSERT_TRUE(upsert(1, 1));

    // A barrier gives up at once; the frame goes on and the reset runs in the background.
    auto start = Clock::now();
    EXPECT_FALSE(db_sync_barrier_begin(state, "read"));
    EXPECT_LT(Clock::now() - start, 500ms);

    // The shut-down's kind of drain keeps resetting until its deadline.
    start = Clock::now();
    EXPECT_FALSE(db_async_drain(state, 1.5, DB_DRAIN_RECONNECTS));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(log.count_starting("db pipeline drain timed out after "), 1) << log.dump();
    EXPECT_EQ(log.count_starting("Database reconnect attempt 1 failed"), 1) << log.dump();

    // A second stop signal ends the shut-down drain at once.
    server_stop_signal_count.store(2);
    start = Clock::now();
    EXPECT_FALSE(db_async_shutdown(state));
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_EQ(log.count("db pipeline drain ended by a second stop signal pending_results=2"), 1) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline shutdown drain complete"), 0);
    server_stop_signal_count.store(0);

    // With the database back, a drain resets the connection and the write is there.
    bring_the_database_back();
    EXPECT_TRUE(db_async_drain(state, 40.0, DB_DRAIN_RECONNECTS)) << log.dump();
    EXPECT_EQ(log.count_starting("Database connection restored after "), 1);
    EXPECT_EQ(log.count_starting("Database connection lost: "), 1);
    EXPECT_EQ(value("SELECT v FROM pipe_rows WHERE id = 1"), "1");
}

TEST_F(DbConnectionLoss, BacklogGateClosesOnceWhileTheDatabaseLagsAndEveryStatementArrives) {
    constexpr s64 TOTAL = 25000;
    constexpr s64 PER_FRAME = 1000;
    s64 queued = 0;
    s64 closings = 0;
    bool closed = false;
    // A frame whose flush takes up to PER_FRAME ids through the gate.
    auto flush_frame = [&] {
        bool full = db_frame_backlog_full(state);
        closings += full && !closed;
        closed = full;
        for (s64 i = 0; !full && i < PER_FRAME && queued < TOTAL; ++i) {
            ++queued;
            ASSERT_TRUE(upsert(queued, queued));
        }
        ASSERT_TRUE(db_async_sync_frame(state));
        db_async_pump(state);
    };

    Session blocker(db.url());
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE pipe_rows IN ACCESS EXCLUSIVE MODE;"), "");
    while (!closed && queued < TOTAL) flush_frame();
    ASSERT_TRUE(closed);
    s64 queued_when_closed = queued;
    EXPECT_GT(db_backlog_count(state), DB_FRAME_BACKLOG_LIMIT);
    EXPECT_LT(queued_when_closed, TOTAL);
    for (int i = 0; i < 30; ++i) flush_frame();
    EXPECT_EQ(queued, queued_when_closed);
    EXPECT_EQ(log.count("Database backlog over 20000 statements: the frame flush waits."), 1);

    ASSERT_EQ(blocker.exec("ROLLBACK"), "");
    auto until = Clock::now() + 120s;
    while (!(queued == TOTAL && settled()) && Clock::now() < until) {
        flush_frame();
        (void)db_wait_socket(state.connection, !state.unsent.empty(), Clock::now() + 5ms);
    }
    ASSERT_TRUE(queued == TOTAL && settled()) << queued << " " << db_backlog_count(state);
    EXPECT_FALSE(closed);
    EXPECT_EQ(closings, 1);
    EXPECT_EQ(log.count("Database backlog over 20000 statements: the frame flush waits."), 1);
    EXPECT_EQ(log.errors().size(), 0u);
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE v = id"), std::to_string(TOTAL));
}

}  // namespace
