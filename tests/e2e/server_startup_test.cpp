// The server binary from the outside: usage, configuration errors, signals, log files.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerOptions;
using test_support::ServerProcess;

namespace {

// Both tests that expect usage output compare the whole of stdout with these three strings joined
// by newlines, so a change to the server's usage text has to be repeated here character for
// character. The first two entries are adjacent literals that the compiler joins into one line
// each.
const char* kUsage[] = {
    "[Info] Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
    "[--node-advertise <host:port>] [--node-seed <host:port> ...]",
    "[Info] Environment: BRIMLETS_SERVER_PORT, BRIMLETS_DATABASE_URL, BRIMLETS_NODE_ID, BRIMLETS_NODE_ADVERTISE, "
    "BRIMLETS_NODE_SEEDS",
    "[Info] Command-line values override environment values.",
};

TEST(ServerStartup, HelpPrintsTheThreeUsageLines) {
    ServerProcess server;
    ASSERT_TRUE(server.start({.args = {"--help"}}));
    EXPECT_EQ(server.wait_exit(10s), 0);
    // Exact equality also rules out a greeting or any other line around the usage text.
    EXPECT_EQ(server.stdout_text(), std::string(kUsage[0]) + "\n" + kUsage[1] + "\n" + kUsage[2] + "\n");
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(ServerStartup, MissingDatabaseUrlIsAConfigurationError) {
    ServerProcess server;
    ASSERT_TRUE(server.start({.make_logs_directory = true}));
    // Status 2 sets a configuration error apart from the 0 of --help and of a clean stop. The
    // reason goes to stderr while the usage text still goes to stdout.
    EXPECT_EQ(server.wait_exit(10s), 2);
    EXPECT_EQ(server.stderr_text(),
              "[Error] Server configuration error: A database URL is required. Set BRIMLETS_DATABASE_URL or "
              "pass --database-url.\n");
    EXPECT_EQ(server.stdout_text(), std::string(kUsage[0]) + "\n" + kUsage[1] + "\n" + kUsage[2] + "\n");
    // The directory was made for this run, so finding it empty shows that the server gave up
    // before it created a log file.
    EXPECT_TRUE(test_support::list_directory(server.working_directory() + "/logs").empty());
}

TEST(ServerStartup, SignalStopsTheLoopAndLogFileHasHeaderAndFooter) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    std::string port = std::to_string(test_support::free_udp_port());
    ASSERT_TRUE(server.start({.args = {"--port", port}, .env = {{"BRIMLETS_DATABASE_URL", db.url()}},
                              .make_logs_directory = true}));
    // A heartbeat shows that the main loop is running, so the signal below tests stopping the loop
    // and not an interrupted start-up.
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s)) << server.stdout_text() << server.stderr_text();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
    EXPECT_TRUE(server.wait_for_line("[Info] Server main loop stopping after signal 15.", 1s)) << server.stdout_text();

    auto files = test_support::list_directory(server.working_directory() + "/logs");
    // Fatal on purpose: files[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(server_\d{4}-\d{2}-\d{2}_001\.log)"))) << files[0];
    std::string log = test_support::read_file(server.working_directory() + "/logs/" + files[0]);
    std::regex header(R"(^=== server log started at \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} ===\n)");
    // The newline in front of the footer requires the line before it to be complete, and the end
    // anchor requires that nothing is logged after the footer.
    std::regex footer(R"(\n=== server log closed at \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} ===\n$)");
    EXPECT_TRUE(std::regex_search(log, header)) << log;
    EXPECT_TRUE(std::regex_search(log, footer)) << log;
    EXPECT_NE(log.find("[Info] Server main loop stopping after signal 15.\n"), std::string::npos) << log;
    // The greeting comes before the file is opened and so reaches the console only.
    EXPECT_EQ(log.find("Hello, server"), std::string::npos);
}

}  // namespace

#include "tests/support/enet_client.h"

namespace {

// A client that connects and leaves shows up as CONNECT and DISCONNECT lines in the log file.
TEST(ServerStartup, ClientConnectionsAreLoggedToTheFile) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    int port = test_support::free_udp_port();
    // The database URL goes in as an argument here and through the environment in the signal test,
    // so both routes are exercised.
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()},
                              .make_logs_directory = true}));
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s)) << server.stdout_text() << server.stderr_text();
    {
        // The inner scope ends the client before the signal is sent, so the connection is opened
        // and given up while the server is still running.
        test_support::EnetClient client;
        ASSERT_TRUE(client.connect(port, 5s));
        client.disconnect(2s);
    }
    server.send_signal(SIGINT);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
    auto files = test_support::list_directory(server.working_directory() + "/logs");
    ASSERT_EQ(files.size(), 1u);
    std::string log = test_support::read_file(server.working_directory() + "/logs/" + files[0]);
    // The bracket and space before CONNECT keep the pattern from matching inside a DISCONNECT
    // line. Times, frame, client port and ids differ between runs and are matched as digits only.
    std::regex connect(R"(\[Info\] \[\d+\.\d+ frame=\d+\] CONNECT peer=\(127\.0\.0\.1:\d+ outgoing=\d+ incoming=\d+ connect=\d+ data=null\)\n)");
    EXPECT_TRUE(std::regex_search(log, connect)) << log;
    EXPECT_NE(log.find("] DISCONNECT peer=(127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("[Info] Server main loop stopping after signal 2.\n"), std::string::npos);
    // Connection lines are file-only.
    EXPECT_EQ(server.stdout_text().find("CONNECT"), std::string::npos);
}

}  // namespace
