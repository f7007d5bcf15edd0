// Logins through the server binary: the replies to each kind of name and peer, what a repeated
// login sends, the camera saved and reported again, the logout event, and the accounts and
// claims that a start-up loads.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "game/server/database.h"
#include "game/server/migrations.h"
#include "game/rpc_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::ServerProcess;
using test_support::TestDatabase;

using test_support::joined;

namespace {

constexpr const char* kReady = test_support::SERVER_READY_LINE;


std::optional<ClientPacket> login_reply(ProtocolClient& client, const std::string& name) {
    client.skipped.clear();
    if (!client.login(name)) return std::nullopt;
    return client.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 10s);
}

// The two result bytes of a reply (type and result), whatever follows them.
Bytes head(const std::optional<ClientPacket>& reply) {
    if (!reply || reply->bytes.size() < 2) return {};
    return Bytes(reply->bytes.begin(), reply->bytes.begin() + 2);
}

std::pair<float, float> camera_of(const ClientPacket& reply) {
    float x = 0, y = 0;
    if (reply.bytes.size() == 18) {
        std::memcpy(&x, reply.bytes.data() + 10, 4);
        std::memcpy(&y, reply.bytes.data() + 14, 4);
    }
    return {x, y};
}

// A malformed RPC and the ERROR it gets: what a client received before that answer was sent
// before it.
const Bytes kMarker = {9, 0};
const Bytes kMarkerAnswer = {1, 1, 9};

// The packets up to and including the marker's answer; empty when it did not come.
std::vector<ClientPacket> until_marker(ProtocolClient& client) {
    client.skipped.clear();
    if (!client.send_raw(kMarker)) return {};
    if (!client.wait_for([](const ClientPacket& p) { return p.bytes == kMarkerAnswer; }, 10s)) return {};
    std::vector<ClientPacket> packets = client.skipped;
    packets.push_back(test_support::decode_client_packet(kMarkerAnswer, 0));
    return packets;
}

// The server sends every logged-in client its group statistics each frame; nothing else here.
// Traffic that comes on its own while a test waits: the group statistics of every pass, and what
// a new player's starter state sends once its home is ready (the home's snapshot and
// CHUNK_READY, the unit, the bundle, the camera).
bool background(const ClientPacket& p) {
    return p.type == PACKET_TYPE::DEBUG_GROUP_STATS || p.type == PACKET_TYPE::REPLICATION ||
           p.is_event(u16(RPC_SERVER_ID::CHUNK_READY)) || p.is_event(u16(RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT));
}

bool only_state_snapshots(const std::vector<ClientPacket>& packets) {
    return std::all_of(packets.begin(), packets.end(), background);
}

// Polls until the query gives the value or the deadline passes; the last value read.
std::string eventually(const TestDatabase& db, const std::string& sql, const std::string& wanted,
                       std::chrono::milliseconds deadline = 10s) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string value = db.query_value(sql);
    while (value != wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        value = db.query_value(sql);
    }
    return value;
}

// The next heartbeat line written after the first `seen` lines.
std::string heartbeat_after(ServerProcess& server, size_t seen) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::string> lines = server.lines();
        for (size_t i = seen; i < lines.size(); ++i)
            if (lines[i].find("heartbeat frame=") != std::string::npos) return lines[i];
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// Whether the line is written after the first `seen` lines within a few seconds: the reply can
// reach the client before the server's output reaches the test.
bool line_after(ServerProcess& server, size_t seen, const std::string& line) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::string> lines = server.lines();
        if (seen <= lines.size() && std::find(lines.begin() + long(seen), lines.end(), line) != lines.end())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void migrate(const TestDatabase& db) {
    DbState schema;
    ASSERT_TRUE(db_connect(schema, db.url().c_str()).ok);
    DbResult migrated = run_migrations(schema);
    db_disconnect(schema);
    ASSERT_TRUE(migrated.ok) << migrated.error;
}

TEST(LoginThroughTheBinary, EachNameAndPeerGetsItsReply) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    int port = test_support::free_udp_port();
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}));
    ASSERT_TRUE(server.wait_for_line(kReady, 30s)) << server.stdout_text() << server.stderr_text();
    const std::string users_before = db.query_value("SELECT count(*) FROM users");

    ProtocolClient a, b, c, d, f;
    for (ProtocolClient* client : {&a, &b, &c, &d, &f}) ASSERT_TRUE(client->connect(port));

    // Names that match no account and may not become one, and the world owner's name: refused
    // before anything is created, and nothing bound (the same peer logs in afterwards).
    struct Refused {
        const char* what;
        std::string name;
        const char* line;
    };
    const Refused refused[] = {
        {"empty", "", "[Warning] [Network] Login: refusing user name of 0 bytes."},
        {"21 bytes", std::string(21, 'n'), "[Warning] [Network] Login: refusing user name of 21 bytes."},
        {"line break", "a\nb", "[Warning] [Network] Login: refusing user name of 3 bytes."},
        {"DEL", "a\x7F", "[Warning] [Network] Login: refusing user name of 2 bytes."},
        {"broken sequence", "\xC3\x28", "[Warning] [Network] Login: refusing user name of 2 bytes."},
        {"overlong", "\xC0\xAF", "[Warning] [Network] Login: refusing user name of 2 bytes."},
        {"world owner", "gaia", "[Warning] [Network] Login: refusing login to the world owner account."},
    };
    for (const Refused& r : refused) {
        size_t seen = server.lines().size();
        EXPECT_EQ(head(login_reply(a, r.name)), (Bytes{3, 2})) << r.what;
        EXPECT_TRUE(line_after(server, seen, r.line)) << r.what << joined(server.lines());
    }

    // A first login, and the same login again from the same peer: only the reply and the clock
    // the second time, and the count raised once.
    std::optional<ClientPacket> first = login_reply(a, "player1");
    ASSERT_EQ(head(first), (Bytes{3, 1}));
    ASSERT_EQ(first->bytes.size(), 18u);
    const u64 player1 = first->login_player;
    // Everything the first login sent has arrived once the answer to a malformed RPC sent
    // after it has.
    ASSERT_FALSE(until_marker(a).empty());
    std::optional<ClientPacket> again = login_reply(a, "player1");
    ASSERT_EQ(head(again), (Bytes{3, 1}));
    EXPECT_EQ(again->login_player, player1);
    EXPECT_TRUE(only_state_snapshots(a.skipped));
    std::vector<ClientPacket> after = until_marker(a);
    ASSERT_FALSE(after.empty());
    after.erase(std::remove_if(after.begin(), after.end(), background), after.end());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0].is_event(u16(RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT)));
    EXPECT_EQ(after[0].bytes.size(), 27u);
    EXPECT_EQ(after[1].bytes, kMarkerAnswer);
    std::string beat = heartbeat_after(server, server.lines().size());
    EXPECT_NE(beat.find(" logged_in=1"), std::string::npos) << beat;

    // A bound peer naming another account, which is created all the same.
    EXPECT_EQ(head(login_reply(a, "other")), (Bytes{3, 4}));
    EXPECT_EQ(eventually(db, "SELECT count(*) FROM users WHERE username = 'other'", "1"), "1");
    // Another peer naming the account logged in on the first.
    EXPECT_EQ(head(login_reply(b, "player1")), (Bytes{3, 3}));

    // Ten two-byte letters are 20 bytes: a name.
    std::string ten_e_acute;
    for (int i = 0; i < 10; ++i) ten_e_acute += "\xC3\xA9";
    EXPECT_EQ(head(login_reply(f, ten_e_acute)), (Bytes{3, 1}));
    EXPECT_EQ(eventually(db, "SELECT count(*) FROM users WHERE username = repeat('é', 10)", "1"), "1");

    // Letter case makes another name.
    std::optional<ClientPacket> upper = login_reply(c, "Case");
    std::optional<ClientPacket> lower = login_reply(d, "case");
    ASSERT_EQ(head(upper), (Bytes{3, 1}));
    ASSERT_EQ(head(lower), (Bytes{3, 1}));
    EXPECT_NE(upper->login_player, lower->login_player);

    // The refused names left no row behind: the accounts made since are other, player1, the
    // letters, Case and case.
    EXPECT_EQ(eventually(db, "SELECT count(*) FROM users", std::to_string(std::stoi(users_before) + 5)),
              std::to_string(std::stoi(users_before) + 5));

    // A saved camera, the logout that everybody sees, and the next login reporting the camera.
    ASSERT_TRUE(a.rpc(u16(RPC_CLIENT_ID::SAVE_CAMERA_POSITION), u64(5), vec2{12.5f, -3.25f}));
    EXPECT_EQ(eventually(db, "SELECT concat_ws(' ', camera_x, camera_y, camera_position_set) FROM users WHERE "
                             "username = 'player1'",
                         "12.5 -3.25 t"),
              "12.5 -3.25 t");
    a.disconnect();
    ASSERT_TRUE(server.wait_for_line("[Info] player1 disconnected.", 10s)) << server.stdout_text();
    std::optional<ClientPacket> logout = c.wait_for_event(u16(RPC_SERVER_ID::PLAYER_LOGOUT), 10s);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->bytes.size(), 19u);
    u64 left = 0;
    std::memcpy(&left, logout->body.data(), 8);
    EXPECT_EQ(left, player1);

    std::optional<ClientPacket> back = login_reply(b, "player1");
    ASSERT_EQ(head(back), (Bytes{3, 1}));
    EXPECT_EQ(back->login_player, player1);
    EXPECT_EQ(camera_of(*back), (std::pair<float, float>{12.5f, -3.25f}));

    // A peer that never logged in leaves only a line.
    ProtocolClient g;
    ASSERT_TRUE(g.connect(port));
    g.disconnect();
    ASSERT_TRUE(server.wait_for_line("[Info] player disconnected before logging in", 10s)) << server.stdout_text();

    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
}

TEST(LoginThroughTheBinary, StoredAccountsAndClaimsAreLoadedAtStartUp) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    migrate(db);
    ASSERT_EQ(db.exec("INSERT INTO subscriptions VALUES (5, '', '', 'active'), (6, '', '', 'active')"), "");
    ASSERT_EQ(db.exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, "
                      "colour, camera_x, camera_y, camera_position_set) VALUES (5, 'homer', '', '', '', '', 5, "
                      "-8388353, 0, 0, false), (6, 'saved', '', '', '', '', 6, -1, 7.5, -1.25, true)"),
              "");
    ASSERT_EQ(db.exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (2, -1, 5, 0)"), "");

    ServerProcess server;
    int port = test_support::free_udp_port();
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}));
    ASSERT_TRUE(server.wait_for_line(kReady, 30s)) << server.stdout_text() << server.stderr_text();
    std::vector<std::string> lines = server.lines();
    for (const char* line : {"[Info] Loaded 4 account records from the database.",
                             "[Info] [Network] Loaded player account id=5 username='homer' packed_colour=0xFF8000FF "
                             "decoded_colour={1, 0.501961, 0}",
                             "[Info] Loaded 1 chunk claims from the database."})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << joined(lines);

    ProtocolClient home, saved;
    ASSERT_TRUE(home.connect(port) && saved.connect(port));
    std::optional<ClientPacket> homer = login_reply(home, "homer");
    ASSERT_EQ(head(homer), (Bytes{3, 1}));
    EXPECT_EQ(homer->login_player, 5u);
    EXPECT_EQ(camera_of(*homer), (std::pair<float, float>{2560.0f, -512.0f}));
    std::optional<ClientPacket> kept = login_reply(saved, "saved");
    ASSERT_EQ(head(kept), (Bytes{3, 1}));
    EXPECT_EQ(camera_of(*kept), (std::pair<float, float>{7.5f, -1.25f}));

    server.send_signal(SIGINT);
    ASSERT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
}

}  // namespace
