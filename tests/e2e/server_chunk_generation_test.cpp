// The server binary with its chunk generation workers: nine connections while it runs (the main
// one and one per worker), none after a clean stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;
using test_support::TestDatabase;

namespace {

constexpr const char* kWorkersReady =
    "[Info] [Database] Chunk generation ready with 8 worker-owned database connections.";
constexpr const char* kPipelineReady =
    "[Info] [Database] Database async persistence ready: one main-thread nonblocking pipeline connection.";

std::string server_connections(const TestDatabase& db) {
    return db.query_value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
}

TEST(ServerChunkGeneration, RunsWithNineConnectionsAndClosesThemAtTheStop) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess server;
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                              .env = {{"BRIMLETS_DATABASE_URL", db.url()}}}));
    ASSERT_TRUE(server.wait_for_line(kPipelineReady, 30s)) << server.stdout_text() << server.stderr_text();
    // The workers connect before the server says its pipeline is ready.
    EXPECT_TRUE(server.wait_for_line(kWorkersReady, 1s));
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s));
    EXPECT_EQ(server_connections(db), "9");

    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
    // A backend leaves the activity view a moment after its client has closed.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server_connections(db) != "0" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_connections(db), "0");
    // (The working directory has no data files, so the class default objects warn; the
    // database says nothing.)
    for (const std::string& line : server.lines()) {
        EXPECT_FALSE(line.starts_with("[Error] [Database]")) << line;
        EXPECT_FALSE(line.starts_with("[Warning] [Database]")) << line;
    }
}

}  // namespace
