// The frame loop's pacing under datagrams the client host cannot take, seen from the outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;

namespace {

struct Heartbeat {
    double frame;
    double t;
};

std::vector<Heartbeat> heartbeats(ServerProcess& server) {
    static const std::regex shape(R"(heartbeat frame=(\d+) t=([0-9.]+))");
    std::vector<Heartbeat> out;
    std::smatch m;
    for (const std::string& line : test_support::lines_containing(server, "heartbeat frame="))
        if (std::regex_search(line, m, shape)) out.push_back({std::stod(m[1]), std::stod(m[2])});
    return out;
}

// The failures the server reported, summed over its lines.
long reported_failures(ServerProcess& server, size_t* line_count) {
    static const std::regex shape(R"(^\[Warning\] \[Network\] Client host service failed \((\d+) times\)\.$)");
    std::vector<std::string> lines = test_support::lines_containing(server, "Client host service failed");
    long sum = 0;
    std::smatch m;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
        if (!m.empty()) sum += std::stol(m[1]);
    }
    *line_count = lines.size();
    return sum;
}

// 5,000-byte datagrams are longer than the client host's receive buffer; each makes a service
// fail. At 200 a second for three seconds the loop keeps its 10 ms wait, so at most about 100
// frames a second (a loop that ends its wait at each failure runs a frame per datagram, 200 and
// more), and the failures are counted in at most one line a second.
TEST(ClientHostPacing, OversizedDatagramsKeepTheFramePacingAndAreReportedOnceASecond) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    int port = test_support::free_udp_port();
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port)}, .env = {{"BRIMLETS_DATABASE_URL", db.url()}}}));
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s)) << server.stdout_text() << server.stderr_text();

    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(u_short(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string datagram(5000, 'x');
    long sent = 0;
    auto send_start = std::chrono::steady_clock::now();
    for (auto next = send_start; next < send_start + 3s; next += 5ms) {
        std::this_thread::sleep_until(next);
        if (::sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            ssize_t(datagram.size()))
            ++sent;
    }
    ::close(sock);

    // Every failure is reported within a second or so of the last datagram.
    size_t report_lines = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reported_failures(server, &report_lines) < sent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - send_start).count();
    // A heartbeat comes a little over a second of uptime after the last one, a frame late; on a
    // loaded machine the frames are long, and the fourth (three seconds after the one that began
    // the flood) can be still due when the last failures are reported.
    deadline = std::chrono::steady_clock::now() + 20s;
    while (heartbeats(server).size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();

    EXPECT_EQ(reported_failures(server, &report_lines), sent);
    EXPECT_GE(report_lines, 2u);
    EXPECT_LE(double(report_lines), std::floor(elapsed) + 1) << "over " << elapsed << " s";

    std::vector<Heartbeat> beats = heartbeats(server);
    ASSERT_GE(beats.size(), 4u) << server.stdout_text();
    for (size_t i = 1; i < beats.size(); ++i) {
        double rate = (beats[i].frame - beats[i - 1].frame) / (beats[i].t - beats[i - 1].t);
        EXPECT_LT(rate, 150.0) << "frames a second up to t=" << beats[i].t;
    }
}

}  // namespace
