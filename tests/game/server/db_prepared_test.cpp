// Statement texts prepared once per connection by the pipeline, against the real test database:
// what the backend holds (pg_prepared_statements on the record's own connection, read inside a
// barrier), the uses by name, a reset connection, and batches that roll back around a prepare.
#include <gtest/gtest.h>

#include <regex>

#include "tests/game/server/db_test_support.h"

namespace {

using namespace std::chrono_literals;
using db_test::DbFixture;
using db_test::Session;

constexpr const char* UPSERT_SQL =
    "INSERT INTO pipe_rows (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
// Another text under the same label.
constexpr const char* UPSERT_DOUBLED_SQL =
    "INSERT INTO pipe_rows (id, v) VALUES ($1, 2 * $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
constexpr const char* DELETE_SQL = "DELETE FROM pipe_rows WHERE id = $1";

class DbPrepared : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        ASSERT_EQ(db.exec("CREATE TABLE pipe_rows (id int8 PRIMARY KEY, v int8 NOT NULL)"), "");
        connect(state);
        ASSERT_TRUE(db_async_start(state)) << log.dump();
    }
    bool send(const char* sql, std::string_view operation, s64 id, const s64* v) {
        DbParams params;
        params.add_int8(id);
        if (v) params.add_int8(*v);
        return db_async_send_params(state, operation, "pipe_rows", u64(id), sql, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    }
    bool upsert(s64 id, s64 v, const char* sql = UPSERT_SQL) { return send(sql, "upsert", id, &v); }
    bool remove(s64 id) { return send(DELETE_SQL, "delete", id, nullptr); }

    // One value read on the record's own connection, inside a barrier.
    std::string on_connection(const std::string& sql) {
        DbSyncBarrier barrier(state, "test read");
        EXPECT_TRUE(barrier.ok()) << log.dump();
        PGresult* result = PQexec(state.connection, sql.c_str());
        std::string out = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                              ? std::string(PQgetvalue(result, 0, 0))
                              : "error: " + std::string(PQresultErrorMessage(result));
        PQclear(result);
        return out;
    }
    // Each statement the backend holds, with how often it ran by name.
    std::string prepared_statements() {
        return on_connection(
            "SELECT coalesce(string_agg(name || ':' || (generic_plans + custom_plans), ',' ORDER BY name), '') "
            "FROM pg_prepared_statements");
    }
    std::string rows() const { return value("SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM pipe_rows"); }
};

TEST_F(DbPrepared, EachTextIsPreparedOnceAndThenRunsByNameFrameAfterFrame) {
    // Sixty frames of ten upserts, a delete and an upsert of another text under the same label.
    s64 upserts = 0;
    for (s64 frame = 0; frame < 60; ++frame) {
        for (s64 i = 0; i < 10; ++i, ++upserts) ASSERT_TRUE(upsert(frame * 10 + i, frame));
        ASSERT_TRUE(remove(frame * 10));
        ASSERT_TRUE(upsert(100000 + frame, frame, UPSERT_DOUBLED_SQL));
        ASSERT_TRUE(run_frames_until_settled()) << log.dump();
        if (frame == 0) {
            // The first use of each text goes unprepared; its batch's later uses by name.
            std::string first = prepared_statements();
            EXPECT_TRUE(std::regex_match(first, std::regex(R"(delete\.pipe_rows:0,upsert\.pipe_rows:9,upsert\.pipe_rows\.[0-9a-f]{8}:0)")))
                << first;
        }
    }
    std::string held = prepared_statements();
    EXPECT_TRUE(std::regex_match(held, std::regex(R"(delete\.pipe_rows:59,upsert\.pipe_rows:599,upsert\.pipe_rows\.[0-9a-f]{8}:59)")))
        << held;
    EXPECT_TRUE(log.errors().empty()) << log.dump();
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id < 100000 AND id % 10 <> 0 AND v = id / 10"), "540");
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id < 100000"), "540");
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id >= 100000 AND v = 2 * (id - 100000)"), "60");

    // Without preparing, the same statements run and the backend holds nothing new.
    DbState plain;
    connect(plain);
    plain.prepare_statements = false;
    ASSERT_TRUE(db_async_start(plain));
    for (s64 i = 0; i < 5; ++i) {
        DbParams params;
        params.add_int8(200000 + i);
        params.add_int8(i);
        ASSERT_TRUE(db_async_send_params(plain, "upsert", "pipe_rows", u64(200000 + i), UPSERT_SQL, params.count,
                                         params.types, params.values, params.lengths, params.formats, DB_FORMAT_TEXT,
                                         PGRES_COMMAND_OK));
    }
    ASSERT_TRUE(db_async_drain(plain));
    EXPECT_TRUE(plain.prepared.empty());
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE id >= 200000"), "5");
    db_disconnect(plain);
}

TEST_F(DbPrepared, ResetConnectionPreparesAgain) {
    for (s64 id = 1; id <= 5; ++id) ASSERT_TRUE(upsert(id, id));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    ASSERT_EQ(prepared_statements(), "upsert.pipe_rows:4");

    // Writes in flight (the lock keeps their batch from committing) and during the outage: the
    // reset backend has no statements, so the first use after it prepares again and nothing
    // fails for want of a name.
    int pid = PQbackendPID(state.connection);
    Session blocker(db.url());
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE pipe_rows IN ACCESS EXCLUSIVE MODE;"), "");
    for (s64 id = 1; id <= 5; ++id) ASSERT_TRUE(upsert(id, 10 + id));
    ASSERT_TRUE(db_async_sync_frame(state));
    db_async_pump(state);
    Session admin(db.url());
    ASSERT_EQ(admin.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "");
    ASSERT_TRUE(pump_until(state, [&] { return state.connection_lost; }, 5s)) << log.dump();
    ASSERT_EQ(blocker.exec("ROLLBACK"), "");
    for (s64 id = 6; id <= 10; ++id) ASSERT_TRUE(upsert(id, 10 + id));
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(pump_until(state, [&] { return !state.connection_lost && settled(); }, 15s)) << log.dump();
    EXPECT_NE(PQbackendPID(state.connection), pid);
    EXPECT_EQ(log.count_starting("Database connection restored after "), 1) << log.dump();
    EXPECT_EQ(log.count_containing("does not exist"), 0) << log.dump();

    for (s64 id = 11; id <= 15; ++id) ASSERT_TRUE(upsert(id, 10 + id));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    // The ten resent writes and the five new ones, all but the first by name.
    EXPECT_EQ(prepared_statements(), "upsert.pipe_rows:14");
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE v = 10 + id"), "15");
}

TEST_F(DbPrepared, PrepareSkippedByARolledBackBatchIsNotReliedOnByTheNextOne) {
    ASSERT_EQ(db.exec("ALTER TABLE pipe_rows ADD CONSTRAINT v_small CHECK (v < 100)"), "");
    ASSERT_EQ(db.exec("INSERT INTO pipe_rows VALUES (7, 7), (8, 8)"), "");
    // The first batch fails before either text's prepare, so the server skips both prepares;
    // the second batch is on its way before the first one's results are in.
    ASSERT_TRUE(upsert(2, 500));
    ASSERT_TRUE(remove(7));
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(remove(8));
    ASSERT_TRUE(upsert(9, 9));
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();

    EXPECT_EQ(rows(), "9=9");
    EXPECT_EQ(log.count_starting("db pipeline batch rolled back id="), 3) << log.dump();
    EXPECT_EQ(log.count_containing(" failed status="), 3) << log.dump();
    EXPECT_EQ(log.count_containing("upsert.pipe_rows id=2 failed status=PGRES_FATAL_ERROR"), 3);
    EXPECT_EQ(log.count("db pipeline dropped upsert.pipe_rows id=2 after 3 consecutive failed batches"), 1);
    EXPECT_EQ(log.count_containing("does not exist"), 0) << log.dump();
    // Only the delete's text got prepared (in the batch that wrote it at last); the upsert's
    // is prepared by its next use.
    EXPECT_EQ(prepared_statements(), "delete.pipe_rows:0");
    ASSERT_TRUE(upsert(10, 10));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(rows(), "9=9,10=10");
    EXPECT_EQ(prepared_statements(), "delete.pipe_rows:0,upsert.pipe_rows:0");
}

TEST_F(DbPrepared, RefusedPrepareRollsItsBatchBackAndTheWriteGoesAgainUnprepared) {
    // The label is taken on the connection behind the pipeline's back.
    {
        DbSyncBarrier barrier(state, "test prepare");
        PGresult* result = PQexec(state.connection, "PREPARE \"upsert.pipe_rows\" AS SELECT 1");
        ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
        PQclear(result);
    }
    // The only statement of its batch runs; the refused prepare behind it rolls it back.
    ASSERT_TRUE(upsert(1, 1));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline batch rolled back id=1 statements=1"), 1) << log.dump();
    EXPECT_EQ(log.count_containing("upsert.pipe_rows id=1 failed status=PGRES_FATAL_ERROR"), 1) << log.dump();
    EXPECT_EQ(rows(), "1=1");

    // The text stays unprepared on this connection and keeps working.
    for (s64 id = 2; id <= 4; ++id) ASSERT_TRUE(upsert(id, id));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(rows(), "1=1,2=2,3=3,4=4");
    EXPECT_EQ(log.count_starting("db pipeline batch rolled back id="), 1) << log.dump();
    EXPECT_EQ(prepared_statements(), "upsert.pipe_rows:0");
}

}  // namespace
