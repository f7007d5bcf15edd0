// Shared helpers of the database tests: a capture of the log lines of every thread, a fixture
// with a fresh database and a connection record on it, a second connection for the test's own
// statements, and a bounded pump loop.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "definitions.h"
#include "engine/format.h"
#include "game/server/database.h"
#include "game/server/database_dirty.h"
#include "game/server/database_ids.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/database_world_clock.h"
#include "game/server/migrations.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace db_test {

using namespace std::chrono_literals;

// A text as a log line carries it: bytes below 0x20 and 0x7F as \xNN.
inline std::string escaped(std::string_view text) {
    std::string out;
    format_append_escaped(out, "%", text);
    return out;
}

using test_support::LoggedLine;
using test_support::LogCapture;

// A connection of the test's own, for statements beside the record under test (locks held
// across calls, the backend of the record terminated).
class Session {
public:
    explicit Session(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
        PQsetNoticeProcessor(connection_, [](void*, const char*) {}, nullptr);
    }
    ~Session() { PQfinish(connection_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return PQstatus(connection_) == CONNECTION_OK; }
    // Empty on success, else the error text.
    std::string exec(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        std::string error;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
        PQclear(result);
        return error;
    }

private:
    PGconn* connection_;
};

// A fresh database per test and a record that the test connects to it.
class DbFixture : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(db.ok()) << db.error(); }
    void TearDown() override { db_disconnect(state); }

    void connect(DbState& record) { ASSERT_TRUE(db_connect(record, db.url().c_str()).ok) << log.dump(); }
    void connect_and_migrate(DbState& record) {
        connect(record);
        DbResult migrated = run_migrations(record);
        ASSERT_TRUE(migrated.ok) << migrated.error;
    }

    // Pumps the pipeline, waiting on its socket in between, until `done` holds or the deadline
    // passes.
    template <class Done>
    bool pump_until(DbState& record, Done done, std::chrono::milliseconds deadline = 10s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            db_async_pump(record);
            if (done()) return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            (void)db_wait_socket(record.connection, false, std::min(until, now + 50ms));
        }
    }

    // Every write of the fixture's record sent and matched, none waiting for a sync.
    bool settled() const { return db_pending_count(state) == 0 && state.unsynced_count == 0; }
    // Runs frames (a sync, then pumps) until every write has been settled.
    bool run_frames_until_settled(std::chrono::milliseconds deadline = 20s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (!db_async_sync_frame(state)) return false;
            if (pump_until(state, [&] { return db_pending_count(state) == 0; }, 1s) && settled()) return true;
        }
        return false;
    }

    std::string value(const std::string& sql) const { return db.query_value(sql); }

    LogCapture log;
    test_support::TestDatabase db;
    DbState state;
};

}  // namespace db_test
