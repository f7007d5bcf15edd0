// The server binary while its database server goes away: a private cluster (the shared one of
// the other tests keeps running) stopped with -m immediate under the running server and started
// again, and a stop while it is down.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/private_cluster.h"
#include "tests/support/server_process.h"

using namespace std::chrono_literals;
using test_support::PrivateCluster;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

using test_support::joined;

namespace {

constexpr const char* kReady = test_support::SERVER_READY_LINE;
constexpr const char* kLost = "[Error] [Database] Database connection lost: ";
constexpr const char* kRestored = "[Info] [Database] Database connection restored after ";
constexpr const char* kDisconnected = "[Info] [Database] Shutdown: database disconnected after persistence drain.";
constexpr const char* kNotWritten =
    "[Error] [Database] Shutdown: database disconnected; persistent state could not be written.";
constexpr const char* kDrainFailed = "[Error] [Database] Shutdown: database pipeline drain failed.";

long count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    return long(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

long find_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return long(i);
    return -1;
}


bool start_server(ServerProcess& server, const PrivateCluster& pg) {
    return server.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                         .env = {{"BRIMLETS_DATABASE_URL", pg.url()}}});
}

// Starts the server, waits until it runs its frames, then stops the database under it and waits
// for the one loss line.
void run_then_lose_the_database(ServerProcess& server, PrivateCluster& pg) {
    ASSERT_TRUE(pg.ok()) << pg.error();
    ASSERT_TRUE(start_server(server, pg));
    ASSERT_TRUE(server.wait_for_line(kReady, 30s)) << server.stdout_text() << server.stderr_text();
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s));
    ASSERT_TRUE(pg.stop_immediate());
    ASSERT_TRUE(server.wait_for_line(kLost, 15s)) << joined(server.lines());
}

TEST(ServerDatabaseLoss, DatabaseStoppedAndStartedAgainIsReportedOnceAndReconnected) {
    PrivateCluster pg;
    ServerProcess server;
    auto started = Clock::now();
    run_then_lose_the_database(server, pg);
    if (HasFatalFailure()) return;
    auto lost_at = Clock::now();
    // Down for the first two attempts (1 s and 3 s after the loss), back for a later one.
    ASSERT_TRUE(server.wait_for_line("[Warning] [Database] Database reconnect attempt 2 failed, next in 4 s: ", 10s))
        << joined(server.lines());
    ASSERT_TRUE(pg.start());
    ASSERT_TRUE(server.wait_for_line(kRestored, 30s)) << joined(server.lines());
    double down_seconds = std::chrono::duration<double>(Clock::now() - lost_at).count();

    std::vector<std::string> lines = server.lines();
    long lost = find_line(lines, kLost);
    long restored = find_line(lines, kRestored);
    ASSERT_LT(lost, restored);
    // While down: no line a frame, at most one a second.
    long database_lines = 0;
    for (long i = lost + 1; i < restored; ++i) database_lines += lines[size_t(i)].find("[Database]") != std::string::npos;
    EXPECT_LE(double(database_lines), down_seconds + 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, kLost), 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, "[Error] [Database] db pipeline flush failed"), 0);

    // The connection that came back takes the frame batches: the shut-down writes the clock.
    server.send_signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(60s), 0) << joined(server.lines());
    double ran_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    lines = server.lines();
    EXPECT_EQ(count_lines(lines, "[Info] [Database] db pipeline shutdown drain complete elapsed_ms="), 1)
        << joined(lines);
    EXPECT_EQ(count_lines(lines, kDisconnected), 1);
    EXPECT_EQ(count_lines(lines, kLost), 1);

    PGconn* connection = PQconnectdb(pg.url().c_str());
    ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
    PGresult* result = PQexec(connection, "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1");
    ASSERT_EQ(PQntuples(result), 1);
    double clock = std::stod(PQgetvalue(result, 0, 0));
    PQclear(result);
    PQfinish(connection);
    // 60 game seconds a second: the server ran a heartbeat before the outage and the outage
    // itself, so the value was written after it.
    EXPECT_GT(clock, 21600.0 + 60.0 * (down_seconds + 0.5));
    EXPECT_LT(clock, 21600.0 + 60.0 * (ran_seconds + 1));
}

TEST(ServerDatabaseLoss, StopWhileTheDatabaseIsDownExitsOneAndASecondSignalEndsTheDrainAtOnce) {
    PrivateCluster pg;
    ServerProcess server;
    run_then_lose_the_database(server, pg);
    if (HasFatalFailure()) return;

    server.send_signal(SIGTERM);
    ASSERT_TRUE(server.wait_for_line("[Info] [Database] db pipeline shutdown drain begin ", 10s))
        << joined(server.lines());
    // The drain waits for the database, resetting meanwhile ...
    EXPECT_FALSE(server.wait_for_line(kDrainFailed, 1500ms)) << joined(server.lines());
    // ... until a second signal ends it.
    auto second = Clock::now();
    server.send_signal(SIGTERM);
    std::optional<int> status = server.wait_exit(10s);
    EXPECT_LT(Clock::now() - second, 2s);
    EXPECT_EQ(status, 1) << joined(server.lines());

    std::vector<std::string> lines = server.lines();
    EXPECT_EQ(count_lines(lines, "[Error] [Database] db pipeline drain ended by a second stop signal pending_results="),
              1)
        << joined(lines);
    EXPECT_EQ(count_lines(lines, kDrainFailed), 1);
    EXPECT_EQ(count_lines(lines, "[Info] [Database] db pipeline shutdown drain complete"), 0);
    EXPECT_EQ(count_lines(lines, kDisconnected), 0);
    EXPECT_EQ(count_lines(lines, kNotWritten), 1);
    EXPECT_EQ(count_lines(lines, kLost), 1);
}

TEST(ServerDatabaseLoss, StopWhileTheDatabaseIsDownEndsAtTheDrainDeadline) {
    PrivateCluster pg;
    ServerProcess server;
    run_then_lose_the_database(server, pg);
    if (HasFatalFailure()) return;

    auto stop = Clock::now();
    server.send_signal(SIGTERM);
    std::optional<int> status = server.wait_exit(60s);
    auto elapsed = Clock::now() - stop;
    EXPECT_EQ(status, 1) << joined(server.lines());
    // DB_SHUTDOWN_TIMEOUT_SECONDS, and what the shut-down does around the drain.
    EXPECT_GE(elapsed, 29s);
    EXPECT_LT(elapsed, 36s);
    std::vector<std::string> lines = server.lines();
    EXPECT_EQ(count_lines(lines, "[Error] [Database] db pipeline drain timed out after "), 1) << joined(lines);
    EXPECT_EQ(count_lines(lines, kDrainFailed), 1);
    EXPECT_EQ(count_lines(lines, kNotWritten), 1);
    EXPECT_EQ(count_lines(lines, kDisconnected), 0);
    // The reset went on during the drain, on the backoff: a handful of attempts, not one a frame.
    long attempts = count_lines(lines, "[Warning] [Database] Database reconnect attempt ");
    EXPECT_GE(attempts, 3);
    EXPECT_LE(attempts, 7);
}

}  // namespace
