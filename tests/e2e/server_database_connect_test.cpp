// The server binary's database connect: a password in the connection string reaches neither its
// output nor its log file, whatever libpq quotes back, and an endpoint that accepts and never
// answers cannot hold start-up beyond the connect timeout or past a stop signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kStarting = "[Info] [Database] Database connection starting.";
constexpr const char* kFailed = "[Error] [Database] Connection to database failed: ";
constexpr const char* kDisconnected = "[Info] [Database] Shutdown: database disconnected after persistence drain.";
// Two pieces of every password below: neither may appear anywhere, so a password cut at a bad
// escape is caught as well as a whole one.
const char* const kPasswordPieces[] = {"Zq7Sec", "retPw9"};

// A TCP socket on 127.0.0.1 and a free port: listening (connections complete in its backlog
// and are never answered) or only bound (connections are refused).
class LoopbackTcp {
public:
    explicit LoopbackTcp(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            (listening && ::listen(fd_, 8) != 0))
            return;
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackTcp() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackTcp(const LoopbackTcp&) = delete;
    LoopbackTcp& operator=(const LoopbackTcp&) = delete;

    int port() const { return port_; }
    // True once a connection waits in the backlog.
    bool wait_for_connection(std::chrono::milliseconds deadline) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, int(deadline.count())) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string log_file_text(ServerProcess& server) {
    auto files = test_support::list_directory(server.working_directory() + "/logs");
    if (files.size() != 1) return {};
    return test_support::read_file(server.working_directory() + "/logs/" + files[0]);
}

bool start(ServerProcess& server, const std::string& url, bool from_environment) {
    std::vector<std::string> args = {"--port", std::to_string(test_support::free_udp_port())};
    std::vector<std::pair<std::string, std::string>> env;
    if (from_environment) {
        env.emplace_back("BRIMLETS_DATABASE_URL", url);
    } else {
        args.push_back("--database-url");
        args.push_back(url);
    }
    return server.start({.args = args, .env = env, .make_logs_directory = true});
}

// Every byte the server wrote: both streams and the log file, which must exist and hold the
// failure line so that an absent password means something.
::testing::AssertionResult output_holds_no_password(ServerProcess& server) {
    std::string file = log_file_text(server);
    if (file.find(kFailed) == std::string::npos)
        return ::testing::AssertionFailure() << "no log file with the failure line\n" << server.stdout_text();
    for (const std::string& text : {server.stdout_text(), server.stderr_text(), file})
        for (const char* piece : kPasswordPieces)
            if (text.find(piece) != std::string::npos)
                return ::testing::AssertionFailure() << "the password reached the output:\n" << text;
    return ::testing::AssertionSuccess();
}

TEST(ServerDatabaseConnect, PasswordReachesNoOutputFromTheCommandLineOrTheEnvironment) {
    LoopbackTcp closed(false);
    ASSERT_GT(closed.port(), 0);
    const std::string urls[] = {
        "postgresql://brim:Zq7SecretPw9@[::1/db",
        "postgresql://brim:Zq7Sec%ZZretPw9@localhost/db",
        "host=127.0.0.1 port=" + std::to_string(closed.port()) + " user=brim password=Zq7SecretPw9 dbname=x",
    };
    for (const std::string& url : urls) {
        for (bool from_environment : {false, true}) {
            SCOPED_TRACE(url + (from_environment ? " (environment)" : " (command line)"));
            ServerProcess server;
            ASSERT_TRUE(start(server, url, from_environment));
            ASSERT_EQ(server.wait_exit(30s), 1) << server.stdout_text() << server.stderr_text();
            EXPECT_TRUE(output_holds_no_password(server));
        }
    }
}

TEST(ServerDatabaseConnect, SilentEndpointFailsStartUpAtTheUrlsConnectTimeout) {
    LoopbackTcp silent(true);
    ASSERT_GT(silent.port(), 0);
    ServerProcess server;
    ASSERT_TRUE(start(server,
                      "postgresql://brim:Zq7SecretPw9@127.0.0.1:" + std::to_string(silent.port()) +
                          "/db?connect_timeout=2",
                      true));
    ASSERT_TRUE(silent.wait_for_connection(30s)) << server.stdout_text();
    auto connected = SteadyClock::now();
    ASSERT_EQ(server.wait_exit(20s), 1) << server.stdout_text() << server.stderr_text();
    auto waited = SteadyClock::now() - connected;
    EXPECT_GE(waited, 1800ms);
    EXPECT_LT(waited, 6s);
    EXPECT_EQ(test_support::lines_containing(server, kFailed).size(), 1u) << server.stdout_text();
    EXPECT_EQ(test_support::lines_containing(server, kDisconnected).size(), 1u) << server.stdout_text();
    EXPECT_TRUE(output_holds_no_password(server));
}

TEST(ServerDatabaseConnect, SilentEndpointFailsStartUpAfterTheDefaultTimeoutWhenTheUrlSetsNone) {
    LoopbackTcp silent(true);
    ASSERT_GT(silent.port(), 0);
    ServerProcess server;
    ASSERT_TRUE(start(server, "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=brim dbname=x", false));
    ASSERT_TRUE(silent.wait_for_connection(30s)) << server.stdout_text();
    auto connected = SteadyClock::now();
    ASSERT_EQ(server.wait_exit(30s), 1) << server.stdout_text() << server.stderr_text();
    auto waited = SteadyClock::now() - connected;
    EXPECT_GE(waited, 9800ms);
    EXPECT_LT(waited, 15s);
    EXPECT_EQ(test_support::lines_containing(server, kFailed).size(), 1u) << server.stdout_text();
}

TEST(ServerDatabaseConnect, StopSignalEndsAConnectThatWaitsForASilentEndpoint) {
    LoopbackTcp silent(true);
    ASSERT_GT(silent.port(), 0);
    ServerProcess server;
    ASSERT_TRUE(start(server, "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=brim dbname=x", false));
    ASSERT_TRUE(server.wait_for_line(kStarting, 30s)) << server.stdout_text();
    ASSERT_TRUE(silent.wait_for_connection(30s)) << server.stdout_text();
    server.send_signal(SIGTERM);
    auto signalled = SteadyClock::now();
    ASSERT_EQ(server.wait_exit(10s), 1) << server.stdout_text() << server.stderr_text();
    EXPECT_LT(SteadyClock::now() - signalled, 1s);
    EXPECT_EQ(test_support::lines_containing(server, kFailed).size(), 1u) << server.stdout_text();
    EXPECT_EQ(test_support::lines_containing(server, "[Info] Server main loop stopping after signal 15.").size(), 1u)
        << server.stdout_text();
    EXPECT_EQ(test_support::lines_containing(server, kDisconnected).size(), 1u) << server.stdout_text();
}

}  // namespace
