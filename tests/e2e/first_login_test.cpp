// A new player's first login through the binary on a fresh database: the game's state, the
// reply and the clock, then the home chunk, the first worker unit and the starting bundle; the
// rows they leave; a second login after a disconnect; the claims after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/coordinates.h"
#include "game/rpc_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::ServerProcess;

namespace {

bool start(ServerProcess& server, const test_support::TestDatabase& db, int port) {
    return server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}) &&
           server.wait_for_line("heartbeat frame=", 30s);
}

constexpr u16 EVENT_CHUNK_READY = u16(RPC_SERVER_ID::CHUNK_READY);
constexpr u16 EVENT_CAMERA = u16(RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT);
constexpr u16 EVENT_CONTRACTS = u16(RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT);
constexpr u16 EVENT_CLOCK = u16(RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT);
constexpr u16 EVENT_LOGIN = u16(RPC_SERVER_ID::PLAYER_LOGIN);
constexpr u16 EVENT_LOGOUT = u16(RPC_SERVER_ID::PLAYER_LOGOUT);
constexpr u8 ITEM = u8(OBJECT_TYPE::ITEM);
constexpr u8 ENTITY = u8(OBJECT_TYPE::ENTITY);

// The item stacks of UPSERT/ITEM packets: (item family byte, count), in arrival order.
std::vector<std::pair<u8, s64>> stacks_in(const std::vector<ClientPacket>& packets) {
    std::vector<std::pair<u8, s64>> out;
    for (const ClientPacket& packet : packets)
        if (packet.is_replication(REPLICATION_TYPE::UPSERT, ITEM))
            out.emplace_back(packet.body[17], test_support::read_le<s64>(packet.body, 18));
    return out;
}

TEST(FirstLogin, ANewPlayerGetsTheStateAHomeAUnitAndTheBundleOnce) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    auto server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text() << server->stderr_text();

    ProtocolClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.login("player1"));

    // The game's state, in this order, then the reply, the clock and the arrival.
    std::vector<ClientPacket> login;
    for (int i = 0; i < 7; ++i) {
        std::optional<ClientPacket> packet = client.next(20s);
        ASSERT_TRUE(packet) << i;
        login.push_back(*packet);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(login[i].is_replication(REPLICATION_TYPE::UPSERT, u8(OBJECT_TYPE::PLAYER))) << i;
    EXPECT_TRUE(login[3].is_event(EVENT_CONTRACTS));
    EXPECT_EQ(login[3].bytes.size(), 19u);
    ASSERT_EQ(login[4].type, PACKET_TYPE::LOGIN_REPLY);
    EXPECT_EQ(login[4].login_result, u8(LOGIN_RESULT::OK));
    u64 id = login[4].login_player;
    EXPECT_NE(id, 0u);
    EXPECT_EQ(test_support::read_le<f32>(login[4].bytes, 10), 20992.0f);
    EXPECT_EQ(test_support::read_le<f32>(login[4].bytes, 14), 512.0f);
    EXPECT_TRUE(login[5].is_event(EVENT_CLOCK));
    EXPECT_EQ(login[5].bytes.size(), 27u);
    EXPECT_TRUE(login[6].is_event(EVENT_LOGIN));
    EXPECT_EQ(login[6].bytes.size(), 19u);
    EXPECT_EQ(test_support::read_le<u64>(login[6].body, 0), id);

    // Later: the home chunk's snapshot and its CHUNK_READY, the unit and the camera.
    std::optional<ClientPacket> ready = client.wait_for_event(EVENT_CHUNK_READY, 60s);
    ASSERT_TRUE(ready) << server->stdout_text();
    EXPECT_EQ(ready->call_id, 0u);
    EXPECT_EQ(test_support::read_le<s64>(ready->body, 0), 20);
    EXPECT_EQ(test_support::read_le<s64>(ready->body, 8), 0);
    EXPECT_EQ(test_support::read_le<u64>(ready->body, 24), id);
    // The starting state waits for the home to be ready, so its camera event comes after this.
    for (const ClientPacket& packet : client.skipped)
        EXPECT_FALSE(packet.is_event(EVENT_CAMERA)) << "camera event before the home's CHUNK_READY";
    // Its record is looked for on both sides of the READY: their order is not what this checks,
    // and on failure the server's log says where the unit went.
    auto is_unit = [](const ClientPacket& p) {
        return p.is_replication(REPLICATION_TYPE::UPSERT, ENTITY) && p.body[0] == u8(ENTITY_TYPE::BRIMLET);
    };
    std::optional<ClientPacket> unit;
    for (const ClientPacket& packet : client.skipped)
        if (!unit && is_unit(packet)) unit = packet;
    if (!unit) unit = client.wait_for(is_unit, 30s);
    ASSERT_TRUE(unit) << client.skipped.size() << " packets skipped\n" << server->stdout_text();
    EXPECT_EQ(unit->bytes.size(), 102u);
    const u64 unit_id = test_support::read_le<u64>(unit->body, 3);
    std::optional<ClientPacket> camera = client.wait_for_event(EVENT_CAMERA, 30s);
    ASSERT_TRUE(camera);
    f32 camera_x = test_support::read_le<f32>(camera->body, 0);
    f32 camera_y = test_support::read_le<f32>(camera->body, 4);
    world_tile unit_tile(s64(camera_x) / 32, s64(camera_y) / 32);
    EXPECT_EQ(unit_tile.x >> 5, 20);
    EXPECT_EQ(unit_tile.y >> 5, 0);
    EXPECT_EQ(camera_x, f32(unit_tile.x * 32 + 16));
    EXPECT_EQ(camera_y, f32(unit_tile.y * 32 + 16));

    // A subscription to the home shows the unit and the bundle lying on its tile.
    client.skipped.clear();
    ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK), u64(5), chunk_key(20, 0)));
    std::optional<ClientPacket> subscribed = client.wait_for_event(EVENT_CHUNK_READY, 30s);
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->call_id, 5u);
    std::vector<ClientPacket> snapshot = client.skipped;
    bool unit_seen = false;
    for (const ClientPacket& packet : snapshot)
        unit_seen |= is_unit(packet);
    EXPECT_TRUE(unit_seen);
    std::vector<std::pair<u8, s64>> stacks = stacks_in(snapshot);
    EXPECT_NE(std::find(stacks.begin(), stacks.end(), std::pair<u8, s64>{u8(ITEM_TYPE::GOLD), 1000}), stacks.end());
    EXPECT_NE(std::find(stacks.begin(), stacks.end(), std::pair<u8, s64>{u8(ITEM_TYPE::AXE), 1}), stacks.end());

    // Its rows.
    EXPECT_EQ(db.query_value("SELECT concat_ws(',', x, y, owner_id, spiral_index) FROM chunk_claims"),
              "20,0," + std::to_string(id) + ",0");
    EXPECT_EQ(db.query_value(format("SELECT concat_ws(',', starting_bundle_issued, camera_position_set) FROM users "
                                    "WHERE id = %",
                                    id)),
              "t,t");

    // Again after a disconnect: the tile centre, no second unit, no camera event; another client
    // sees the player leave.
    ProtocolClient watcher;
    ASSERT_TRUE(watcher.connect(port));
    ASSERT_TRUE(watcher.login("watcher"));
    ASSERT_TRUE(watcher.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s));
    client.disconnect();
    std::optional<ClientPacket> logout = watcher.wait_for_event(EVENT_LOGOUT, 20s);
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->bytes.size(), 19u);
    EXPECT_EQ(test_support::read_le<u64>(logout->body, 0), id);
    EXPECT_TRUE(server->wait_for_line("player1 disconnected.", 10s));

    ProtocolClient again;
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.login("player1"));
    std::optional<ClientPacket> reply =
        again.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_player, id);
    EXPECT_EQ(test_support::read_le<f32>(reply->bytes, 10), camera_x);
    EXPECT_EQ(test_support::read_le<f32>(reply->bytes, 14), camera_y);
    // Two seconds of what follows (the group statistics of every pass among it).
    std::vector<ClientPacket> after;
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
        if (std::optional<ClientPacket> packet = again.next(100ms)) after.push_back(*packet);
    // The home's snapshot comes again with the login; its one unit is the first one.
    for (const ClientPacket& packet : after) {
        EXPECT_FALSE(packet.is_event(EVENT_CAMERA));
        if (packet.is_replication(REPLICATION_TYPE::UPSERT, ENTITY) && packet.body[0] == u8(ENTITY_TYPE::BRIMLET)) {
            EXPECT_EQ(test_support::read_le<u64>(packet.body, 3), unit_id);
        }
    }
    again.disconnect();
    watcher.disconnect();
    server->send_signal(SIGINT);
    EXPECT_EQ(server->wait_exit(60s), 0) << server->stderr_text();
}

TEST(FirstLogin, ClaimsSurviveARestartAndTheNextPlayerGetsTheNextHome) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    auto server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text() << server->stderr_text();
    {
        ProtocolClient first;
        ASSERT_TRUE(first.connect(port));
        ASSERT_TRUE(first.login("player1"));
        ASSERT_TRUE(first.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s));
        first.disconnect();
    }
    server->send_signal(SIGINT);
    ASSERT_EQ(server->wait_exit(60s), 0) << server->stderr_text();

    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    EXPECT_TRUE(server->wait_for_line("Loaded 1 chunk claims from the database.", 1s)) << server->stdout_text();
    ProtocolClient second;
    ASSERT_TRUE(second.connect(port));
    ASSERT_TRUE(second.login("player2"));
    std::optional<ClientPacket> reply =
        second.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_result, u8(LOGIN_RESULT::OK));
    EXPECT_EQ(test_support::read_le<f32>(reply->bytes, 10), -19968.0f);
    EXPECT_EQ(test_support::read_le<f32>(reply->bytes, 14), 18944.0f);
    second.disconnect();
    server->send_signal(SIGINT);
    EXPECT_EQ(server->wait_exit(60s), 0);
}

}  // namespace
