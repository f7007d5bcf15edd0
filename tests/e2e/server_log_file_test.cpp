// The run's log file from the outside: what survives a kill, and a console nobody reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerOptions;
using test_support::ServerProcess;

namespace {

// The one file under logs/, or empty.
std::string log_text(ServerProcess& server) {
    auto files = test_support::list_directory(server.working_directory() + "/logs");
    if (files.size() != 1) return {};
    return test_support::read_file(server.working_directory() + "/logs/" + files[0]);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

ServerOptions options_for(const test_support::TestDatabase& db) {
    return {.args = {"--port", std::to_string(test_support::free_udp_port())},
            .env = {{"BRIMLETS_DATABASE_URL", db.url()}},
            .make_logs_directory = true};
}

// Every line the console showed (from the first logged once the file is open) is a whole line
// of the file the moment it is shown: a SIGKILL right after a heartbeat loses none of them.
TEST(ServerLogFile, AKilledServerLeavesEveryLineTheConsoleShowedWholeInTheFile) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    ASSERT_TRUE(server.start(options_for(db)));
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s)) << server.stdout_text() << server.stderr_text();
    server.send_signal(SIGKILL);
    EXPECT_EQ(server.wait_exit(10s), 128 + SIGKILL);

    std::string log = log_text(server);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log.substr(log.size() - std::min<size_t>(log.size(), 200));
    EXPECT_EQ(log.find("=== server log closed at "), std::string::npos);
    // The greeting and the port line come before the file is opened.
    std::vector<std::string> console = server.lines();
    size_t first = 0;
    while (first < console.size() && console[first].find("Listening for clients on UDP port") == std::string::npos)
        ++first;
    ASSERT_LT(first, console.size());
    size_t heartbeats = 0;
    std::vector<std::string> missing;
    for (size_t i = first + 1; i < console.size(); ++i) {
        if (log.find("\n" + console[i] + "\n") == std::string::npos) missing.push_back(console[i].substr(0, 200));
        if (console[i].find("heartbeat frame=") != std::string::npos) ++heartbeats;
    }
    EXPECT_GE(heartbeats, 1u);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << console.size() - first - 1
                                 << " console lines missing from the file of " << log.size()
                                 << " bytes, the first: " << missing.front();
}

// Like `server | head -3`: once the reader has gone, console writes fail and are dropped; the
// server runs on, logs to its file and stops cleanly.
TEST(ServerLogFile, AConsoleReaderThatLeavesDoesNotStopTheServer) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    ServerOptions options = options_for(db);
    options.close_stdout_after_lines = 3;
    ASSERT_TRUE(server.start(options));

    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_of(log_text(server), "heartbeat frame=") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(count_of(log_text(server), "heartbeat frame="), 2u) << log_text(server) << server.stderr_text();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();

    std::string log = log_text(server);
    EXPECT_NE(log.find("[Info] Server main loop stopping after signal 15.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n=== server log closed at "), std::string::npos) << log;
    EXPECT_EQ(test_support::lines_containing(server, "heartbeat frame=").size(), 0u);
}

}  // namespace
