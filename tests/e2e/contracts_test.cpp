// Player contracts through the binary: three players propose, accept, reject, break and
// renegotiate over the wire, a proposal whose term text a row cannot hold is refused while the
// other commands of its moment are stored, and after a clean stop a new server on the same
// database shows every contract with its status and terms in the login snapshot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/contracts.h"
#include "game/rpc_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::ServerProcess;
using test_support::TestDatabase;

namespace {

constexpr u16 UPSERT = u16(RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT);
constexpr u16 SNAPSHOT = u16(RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT);
constexpr u16 PROPOSE = u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT);
constexpr u16 ACCEPT = u16(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT);
constexpr u16 REJECT = u16(RPC_CLIENT_ID::REJECT_PLAYER_CONTRACT);
constexpr u16 BREAK = u16(RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT);

bool start(ServerProcess& server, const TestDatabase& db, int port) {
    return server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}) &&
           server.wait_for_line(test_support::SERVER_READY_LINE, 30s);
}

// The logged-in player's id; 0 when the login did not succeed.
u64 log_in(ProtocolClient& client, int port, const std::string& name) {
    if (!client.connected() && !client.connect(port)) return 0;
    if (!client.login(name)) return 0;
    std::optional<ClientPacket> reply =
        client.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 10s);
    return reply && reply->login_result == 1 ? reply->login_player : 0;
}

PlayerContractTerm term(CONTRACT_TERM_KIND kind, std::string_view text, s64 value_a = 0) {
    PlayerContractTerm t;
    t.kind = kind;
    t.value_a = value_a;
    player_contract_set_term_text(t, text);
    return t;
}

PlayerContract record_at(const ClientPacket& packet, size_t at) {
    PlayerContract contract;
    if (packet.body.size() >= at + sizeof contract) std::memcpy(&contract, packet.body.data() + at, sizeof contract);
    return contract;
}

// "id:STATUS" of the next `count` contract upserts the client receives.
std::string next_upserts(ProtocolClient& client, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::optional<ClientPacket> packet = client.wait_for_event(UPSERT, 10s);
        if (!packet) return out + " (missing)";
        PlayerContract contract = record_at(*packet, 0);
        out += format("%%:%", out.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    }
    return out;
}

// Polls until the query gives the value or the deadline passes; the last value read.
std::string eventually(const TestDatabase& db, const std::string& sql, const std::string& wanted) {
    auto until = std::chrono::steady_clock::now() + 10s;
    std::string value = db.query_value(sql);
    while (value != wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        value = db.query_value(sql);
    }
    return value;
}

bool has_line_containing(ServerProcess& server, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::string> lines = server.lines();
        if (std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ContractsThroughTheBinary, PartiesBindAndUnbindAndANewServerShowsEveryStatus) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    const int port = test_support::free_udp_port();
    auto server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text() << server->stderr_text();

    ProtocolClient lord, knight, squire;
    const u64 a = log_in(lord, port, "lord");
    const u64 b = log_in(knight, port, "knight");
    const u64 c = log_in(squire, port, "squire");
    ASSERT_TRUE(a && b && c);
    const std::vector<PlayerContractTerm> terms = {term(CONTRACT_TERM_KIND::TRIBUTE, "ten logs a day", 10),
                                                   term(CONTRACT_TERM_KIND::NOTE, "sworn at dawn \xE2\x98\x80")};

    // The lord proposes to the knight, the knight accepts.
    ASSERT_TRUE(lord.rpc(PROPOSE, 1, a, b, terms, u64(0)));
    EXPECT_EQ(next_upserts(lord, 1), "1:PENDING");
    EXPECT_EQ(next_upserts(knight, 1), "1:PENDING");
    ASSERT_TRUE(knight.rpc(ACCEPT, 2, u64(1)));
    EXPECT_EQ(next_upserts(lord, 1), "1:ACTIVE");
    EXPECT_EQ(next_upserts(knight, 1), "1:ACTIVE");

    // The knight renegotiates; the lord accepts: the old contract superseded, then the new one.
    ASSERT_TRUE(knight.rpc(PROPOSE, 3, a, b, std::vector<PlayerContractTerm>{terms[0]}, u64(1)));
    EXPECT_EQ(next_upserts(lord, 1), "2:PENDING");
    EXPECT_EQ(next_upserts(knight, 1), "2:PENDING");
    ASSERT_TRUE(lord.rpc(ACCEPT, 4, u64(2)));
    EXPECT_EQ(next_upserts(lord, 2), "1:SUPERSEDED 2:ACTIVE");
    EXPECT_EQ(next_upserts(knight, 2), "1:SUPERSEDED 2:ACTIVE");

    // The knight offers to be the lord's liege; accepting would close a loop, so the lord
    // rejects it.
    ASSERT_TRUE(knight.rpc(PROPOSE, 5, b, a, terms, u64(0)));
    EXPECT_EQ(next_upserts(lord, 1), "3:PENDING");
    ASSERT_TRUE(lord.rpc(ACCEPT, 6, u64(3)));
    EXPECT_TRUE(has_line_containing(*server, format("Rejected player contract accept actor=% contract=3", a)));
    ASSERT_TRUE(lord.rpc(REJECT, 7, u64(3)));
    EXPECT_EQ(next_upserts(lord, 1), "3:REJECTED");
    EXPECT_EQ(next_upserts(knight, 2), "3:PENDING 3:REJECTED");

    // The knight breaks the renegotiated contract.
    ASSERT_TRUE(knight.rpc(BREAK, 8, u64(2)));
    EXPECT_EQ(next_upserts(lord, 1), "2:BROKEN");
    EXPECT_EQ(next_upserts(knight, 1), "2:BROKEN");

    // A term text that is not UTF-8 is refused; the squire's proposal sent with it is stored.
    const std::vector<PlayerContractTerm> bad = {term(CONTRACT_TERM_KIND::NOTE, "broken \xC3\x28 text")};
    ASSERT_TRUE(lord.rpc(PROPOSE, 9, a, b, bad, u64(0)));
    ASSERT_TRUE(squire.rpc(PROPOSE, 10, a, c, terms, u64(0)));
    EXPECT_EQ(next_upserts(squire, 1), "4:PENDING");
    EXPECT_EQ(next_upserts(lord, 1), "4:PENDING");
    EXPECT_TRUE(has_line_containing(
        *server, format("[Warning] [Network] Rejected player contract proposal actor=% liege=% vassal=% supersedes=0",
                        a, a, b)));
    ASSERT_TRUE(lord.rpc(ACCEPT, 11, u64(4)));
    EXPECT_EQ(next_upserts(squire, 1), "4:ACTIVE");
    // And a last one left pending.
    ASSERT_TRUE(lord.rpc(PROPOSE, 12, a, b, terms, u64(0)));
    EXPECT_EQ(next_upserts(knight, 1), "5:PENDING");

    const std::string rows_sql =
        "SELECT string_agg(concat_ws(':', id, status), ' ' ORDER BY id) FROM player_contracts";
    EXPECT_EQ(eventually(db, rows_sql, "1:6 2:4 3:3 4:2 5:1"), "1:6 2:4 3:3 4:2 5:1");
    EXPECT_EQ(db.query_value("SELECT string_agg(concat_ws(':', contract_id, term_index, kind, value_a, text), ' ' "
                             "ORDER BY contract_id, term_index) FROM player_contract_terms WHERE contract_id <= 2"),
              "1:0:1:10:ten logs a day 1:1:6:0:sworn at dawn \xE2\x98\x80 2:0:1:10:ten logs a day");
    std::vector<std::string> lines = server->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("batch rolled back") != std::string::npos; }),
              0)
        << test_support::joined(lines);

    for (ProtocolClient* client : {&lord, &knight, &squire}) client->disconnect();
    server->send_signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(30s), 0) << server->stderr_text();

    // A new server loads them all; the lord's login snapshot holds every status in id order.
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text() << server->stderr_text();
    EXPECT_TRUE(has_line_containing(*server, "[Info] Loaded 5 player contract records from the database."));
    ProtocolClient again;
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.login("lord"));
    std::optional<ClientPacket> snapshot = again.wait_for_event(SNAPSHOT, 10s);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(test_support::read_le<s64>(snapshot->body, 0), 5);
    std::string shown;
    for (size_t i = 0; i < 5; ++i) {
        PlayerContract contract = record_at(*snapshot, 8 + i * sizeof(PlayerContract));
        shown += format("%%:%", shown.empty() ? "" : " ", contract.id, enum_member_name(contract.status));
    }
    EXPECT_EQ(shown, "1:SUPERSEDED 2:BROKEN 3:REJECTED 4:ACTIVE 5:PENDING");
    PlayerContract first = record_at(*snapshot, 8);
    EXPECT_EQ(first.liege_id, player_id(a));
    EXPECT_EQ(first.vassal_id, player_id(b));
    EXPECT_EQ(first.proposed_by, player_id(a));
    ASSERT_EQ(first.term_count, 2);
    EXPECT_EQ(std::memcmp(&first.terms[0], &terms[0], sizeof(PlayerContractTerm)), 0);
    EXPECT_EQ(std::memcmp(&first.terms[1], &terms[1], sizeof(PlayerContractTerm)), 0);
    EXPECT_EQ(record_at(*snapshot, 8 + sizeof(PlayerContract)).supersedes_contract_id, player_contract_id(1));

    again.disconnect();
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(30s), 0) << server->stderr_text();
}

}  // namespace
