// The server binary with its database: schema creation on the first start, an up-to-date
// schema on the second, the shut-down drain and the world clock row, an unreachable database
// and a migration that fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;
using test_support::TestDatabase;

using test_support::joined;

namespace {

constexpr const char* kReady = test_support::SERVER_READY_LINE;
constexpr const char* kDisconnected = "[Info] [Database] Shutdown: database disconnected after persistence drain.";

// Index of the first line starting with `prefix` at or after `from`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& prefix, long from = 0) {
    for (size_t i = size_t(std::max(from, 0L)); i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return long(i);
    return -1;
}

long count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    return long(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}


bool start_server(ServerProcess& server, const TestDatabase& db, const std::string& url) {
    (void)db;
    return server.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                         .env = {{"BRIMLETS_DATABASE_URL", url}},
                         .make_logs_directory = true});
}

std::string log_file_text(ServerProcess& server) {
    auto files = test_support::list_directory(server.working_directory() + "/logs");
    if (files.size() != 1) return {};
    return test_support::read_file(server.working_directory() + "/logs/" + files[0]);
}

TEST(ServerDatabase, CreatesTheSchemaOnceDrainsAtShutdownAndKeepsTheClock) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess first;
    ASSERT_TRUE(start_server(first, db, db.url()));
    ASSERT_TRUE(first.wait_for_line(kReady, 30s)) << first.stdout_text() << first.stderr_text();
    ASSERT_TRUE(first.wait_for_line("heartbeat frame=", 20s));
    first.send_signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(60s), 0) << first.stderr_text();

    std::vector<std::string> lines = first.lines();
    long at = find_line(lines, "[Info] [Database] Database connection starting.");
    ASSERT_GE(at, 0) << joined(lines);
    for (int v = 1; v <= 9; ++v) {
        at = find_line(lines, "[Info] [Database] Applied migration " + std::to_string(v) + ".", at);
        ASSERT_GE(at, 0) << v << "\n" << joined(lines);
    }
    at = find_line(lines, "[Info] [Database] Database migrations: applied 9 (schema now at version 9).", at);
    ASSERT_GE(at, 0);
    at = find_line(lines,
                   "[Info] [Database] db application IDs initialized next_player=2 next_subscription=2 next_ask=1 "
                   "next_bid=1 next_transaction=1 next_contract=1",
                   at);
    ASSERT_GE(at, 0) << joined(lines);
    at = find_line(lines, kReady, at);
    ASSERT_GE(at, 0);
    at = find_line(lines, "[Info] Shutdown: flushing dirty persistent state.", at);
    ASSERT_GE(at, 0) << joined(lines);
    // The forced sweeps log their line even with nothing to write.
    at = find_line(lines, "[Info] [Database] block.persist flush force=true rows=0", at);
    ASSERT_GE(at, 0) << joined(lines);
    at = find_line(lines, "[Info] [Database] entity.persist flush force=true rows=0", at);
    ASSERT_GE(at, 0) << joined(lines);
    at = find_line(lines, "[Info] [Database] db pipeline shutdown drain begin pending_results=", at);
    ASSERT_GE(at, 0) << joined(lines);
    at = find_line(lines, "[Info] [Database] db pipeline shutdown drain complete elapsed_ms=", at);
    ASSERT_GE(at, 0) << joined(lines);
    ASSERT_GE(find_line(lines, kDisconnected, at), 0) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Error] [Database]"), 0) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Warning] [Database]"), 0) << joined(lines);
    EXPECT_NE(log_file_text(first).find(std::string(kDisconnected) + "\n"), std::string::npos);

    // The clock ran for the seconds the server was up, at 60 game seconds per second, and its
    // last value was written by the shut-down.
    double after_first = std::stod(db.query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1"));
    EXPECT_GT(after_first, 21600.0 + 30.0);
    EXPECT_LT(after_first, 21600.0 + 60.0 * 120);

    ServerProcess second;
    ASSERT_TRUE(start_server(second, db, db.url()));
    ASSERT_TRUE(second.wait_for_line(kReady, 30s)) << second.stdout_text() << second.stderr_text();
    second.send_signal(SIGINT);
    ASSERT_EQ(second.wait_exit(60s), 0) << second.stderr_text();
    lines = second.lines();
    EXPECT_GE(find_line(lines, "[Info] [Database] Database schema up to date (version 9)."), 0) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Info] [Database] Applied migration"), 0);
    double after_second = std::stod(db.query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1"));
    EXPECT_GT(after_second, after_first);
}

TEST(ServerDatabase, UnreachableDatabaseFailsStartUpWithStatusOne) {
    TestDatabase db;
    ServerProcess server;
    ASSERT_TRUE(start_server(server, db, "host=/nonexistent-brimlets-socket-dir port=5432 user=postgres dbname=x"));
    ASSERT_EQ(server.wait_exit(30s), 1) << server.stdout_text() << server.stderr_text();
    std::vector<std::string> lines = server.lines();
    EXPECT_EQ(count_lines(lines, "[Error] [Database] Connection to database failed: "), 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Error] [Database]"), 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, kDisconnected), 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Info] Shutdown: flushing"), 0);
    EXPECT_EQ(count_lines(lines, "[Info] [Database] Database migrations"), 0);
    EXPECT_NE(log_file_text(server).find(kDisconnected), std::string::npos);
}

TEST(ServerDatabase, FailedMigrationEndsTheProcessWithItsReasonInTheLogFile) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    // A table of that name without the columns that migration 3 indexes.
    ASSERT_EQ(db.exec("CREATE TABLE chunk_claims (x int8)"), "");
    ServerProcess server;
    ASSERT_TRUE(start_server(server, db, db.url()));
    ASSERT_EQ(server.wait_exit(30s), 1) << server.stdout_text() << server.stderr_text();

    std::vector<std::string> lines = server.lines();
    std::string prefix =
        "[Error] [Database] Database migration failed: migration 3 failed: migrate.v3 failed: ERROR:  column "
        "\"owner_id\" does not exist";
    long at = find_line(lines, prefix);
    ASSERT_GE(at, 0) << joined(lines);
    EXPECT_TRUE(lines[size_t(at)].ends_with(". Shutting down.")) << lines[size_t(at)];
    EXPECT_GE(find_line(lines, "[Info] [Database] Applied migration 2."), 0);
    EXPECT_EQ(count_lines(lines, "[Info] [Database] Applied migration 3."), 0);
    EXPECT_EQ(count_lines(lines, "[Info] Shutdown:"), 0) << joined(lines);
    EXPECT_EQ(count_lines(lines, kDisconnected), 0);
    std::string file = log_file_text(server);
    EXPECT_NE(file.find(lines[size_t(at)] + "\n"), std::string::npos) << file;
    EXPECT_EQ(db.query_value("SELECT max(version) FROM schema_migrations"), "2");
}

}  // namespace
