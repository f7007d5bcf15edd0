// What the server binary does with each kind of client packet from a peer that has not logged
// in: the ERROR answers, the warning lines, the packets it drops without a word, and the order
// in which one frame's packets are handled.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/coordinates.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::ServerProcess;

namespace {

// An RPC with a one-byte id: its answer closes each case, so that everything before it belongs
// to the case.
const Bytes kMarker = {9, 0};
const Bytes kMarkerAnswer = {1, 1, 9};
const std::vector<std::string> kMarkerLines = {"[Warning] [Network] Malformed RPC request.",
                                               "[Warning] [Network] Dropped malformed packet of type RPC."};

Bytes spawn_bed(u16 id) {
    return ProtocolClient::rpc_bytes(id, u64(77), world_tile(3, 4));
}

struct RoutingCase {
    const char* name;
    std::vector<Bytes> sent;
    std::vector<Bytes> answers;
    std::vector<std::string> lines;
};

std::vector<RoutingCase> routing_cases() {
    Bytes name_past_the_end = {2, 9, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
    Bytes too_long_name = {2, 21, 0, 0, 0, 0, 0, 0, 0};
    too_long_name.insert(too_long_name.end(), 21, 'x');
    return {
        {"empty packet", {{}}, {{1, 1, 0}}, {"[Warning] [Network] Dropping malformed network packet."}},
        {"login name past the end",
         {name_past_the_end},
         {{1, 1, 2}},
         {"[Warning] [Network] Malformed LOGIN_REQUEST request.",
          "[Warning] [Network] Dropped malformed packet of type LOGIN_REQUEST."}},
        {"replication without its type", {{4}}, {}, {"[Warning] [Network] Dropped malformed packet of type REPLICATION."}},
        {"replication update without its object",
         {{4, 2}},
         {},
         {"[Warning] [Network] Dropped malformed packet of type REPLICATION."}},
        {"replication read and dropped", {{4, 1}, {4, 2, 1}}, {}, {}},
        {"types that are not routed", {{0}, {1}, {3}, {5}, {6}, {8}, {10}, {200, 1, 2}}, {}, {}},
        {"RPC without its id",
         {{9}, {9, 0x1a}},
         {{1, 1, 9}, {1, 1, 9}},
         {kMarkerLines[0], kMarkerLines[1], kMarkerLines[0], kMarkerLines[1]}},
        {"RPCs from a peer that has not logged in",
         {spawn_bed(26), spawn_bed(0), spawn_bed(99)},
         {},
         {"[Info] [Warning] Dropping unauthenticated RPC.", "[Info] [Warning] Dropping unauthenticated RPC.",
          "[Info] [Warning] Dropping unauthenticated RPC."}},
        {"a name that cannot become an account",
         {too_long_name},
         {{3, 2}},
         {"[Warning] [Network] Login: refusing user name of 21 bytes.",
          "[Info] [Network] Sending login reply: result=UNKNOWN_ACCOUNT player_id=0 camera={0, 0}"}},
    };
}

// The lines of the server that the routing writes: warnings of the network and the RPC, login
// replies.
std::vector<std::string> routing_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.starts_with("[Warning] [Network]") || line.starts_with("[Info] [Warning]") ||
            line.starts_with("[Info] [Network] Sending login reply"))
            out.push_back(line);
    return out;
}

TEST(ClientRouting, EachPacketKindGetsItsAnswerAndItsLinesInArrivalOrder) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    int port = test_support::free_udp_port();
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}));
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 20s)) << server.stdout_text() << server.stderr_text();

    ProtocolClient client;
    ASSERT_TRUE(client.connect(port));
    std::vector<std::string> expected_lines;
    for (const RoutingCase& c : routing_cases()) {
        // All of a case's packets, and its marker, go out before the server services them.
        for (const Bytes& bytes : c.sent) ASSERT_TRUE(client.send_raw(bytes)) << c.name;
        ASSERT_TRUE(client.send_raw(kMarker));
        std::vector<Bytes> answers;
        for (;;) {
            std::optional<ClientPacket> packet = client.next(10s);
            ASSERT_TRUE(packet) << c.name;
            if (packet->bytes == kMarkerAnswer && s64(answers.size()) >= s64(std::count(c.answers.begin(), c.answers.end(), kMarkerAnswer)))
                break;
            answers.push_back(packet->bytes);
        }
        EXPECT_EQ(answers, c.answers) << c.name;
        expected_lines.insert(expected_lines.end(), c.lines.begin(), c.lines.end());
        expected_lines.insert(expected_lines.end(), kMarkerLines.begin(), kMarkerLines.end());
    }

    // Every line has been written once the last marker's answer came back; stop the server so
    // that its output is complete.
    client.disconnect();
    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
    EXPECT_EQ(routing_lines(server.lines()), expected_lines) << server.stdout_text();
}

}  // namespace
