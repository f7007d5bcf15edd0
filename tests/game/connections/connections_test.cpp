// The client side of the server in process: a real client host on loopback, protocol clients
// bound to players as a login binds them, the senders, the subscriptions and the frame's queue.
#include <gtest/gtest.h>

#include "game/player.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/debug_commands.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::InProcessServer;
using test_support::ProtocolClient;

// Runs the connection code against a real in-process server and compares the raw bytes each client
// receives. The tests log clients in through the shared server, change subscriptions, player
// records or the packet queue, send, and then drain the clients to see what got through. The
// player table, the subscriptions and the queue are global, so the world is reset before and after
// each test.
class Connections : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        // A fatal failure here makes gtest skip the test body, so no test runs against a server
        // that did not start.
        ASSERT_TRUE(server.ok());
    }
    // Runs after the test body's clients are destroyed but before the fixture's members are, so
    // the server still exists during this reset.
    void TearDown() override { test_support::reset_test_world(); }

    // The bytes every client received until the server went quiet.
    static std::vector<Bytes> received(ProtocolClient& client) {
        std::vector<Bytes> out;
        for (ClientPacket& packet : client.drain(100ms)) out.push_back(packet.bytes);
        return out;
    }

    // Declared before the server so that it is constructed first and destroyed last, which keeps
    // the capture in place for the server's whole lifetime.
    test_support::LogCapture log;
    InProcessServer server;
};

Bytes bytes_of(const Packet& packet) { return test_support::packet_bytes(packet); }

// The value is the only part that differs between markers, so a received packet can be matched to
// the send that produced it.
Packet marker_packet(u8 value) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT);
    packet_write(packet, value);
    return packet;
}

TEST_F(Connections, SubscriptionsKeepOnePairEachAndTheSendsReachTheSubscribersInTheirOrder) {
    Player* one = nullptr;
    Player* two = nullptr;
    auto first = server.logged_in_client(1, &one);
    auto second = server.logged_in_client(2, &two);
    ASSERT_TRUE(first && second);
    Player three;
    three.id = 3;  // subscribed, but not logged in
    put_player(three);

    chunk_key a{0, 0}, b{-1, 5};
    struct Step {
        const char* what;
        void (*act)();
        std::vector<ChunkSubscription> left;  // the pairs, in no order
    };
    // The steps build on each other: each acts on the pairs the previous one left, so reordering
    // them changes every later expectation. The lambdas become plain function pointers and cannot
    // capture, hence the literal keys instead of a and b.
    const Step steps[] = {
        {"subscribe", [] { add_chunk_subscription(2, {0, 0}); add_chunk_subscription(1, {0, 0}); }, {{2, {0, 0}}, {1, {0, 0}}}},
        {"twice", [] { add_chunk_subscription(2, {0, 0}); }, {{2, {0, 0}}, {1, {0, 0}}}},
        {"more", [] { add_chunk_subscription(3, {0, 0}); add_chunk_subscription(1, {-1, 5}); add_chunk_subscription(2, {-1, 5}); },
         {{2, {0, 0}}, {1, {0, 0}}, {3, {0, 0}}, {1, {-1, 5}}, {2, {-1, 5}}}},
        {"not subscribed", [] { remove_chunk_subscription(3, {-1, 5}); },
         {{2, {0, 0}}, {1, {0, 0}}, {3, {0, 0}}, {1, {-1, 5}}, {2, {-1, 5}}}},
        {"unsubscribe", [] { remove_chunk_subscription(2, {0, 0}); }, {{1, {0, 0}}, {3, {0, 0}}, {1, {-1, 5}}, {2, {-1, 5}}}},
        {"player leaves", [] { remove_chunk_subscriptions_for_player(1); }, {{3, {0, 0}}, {2, {-1, 5}}}},
    };
    for (const Step& step : steps) {
        step.act();
        // Sorting a copy leaves the live table in its own order for the following steps.
        std::vector<ChunkSubscription> held = chunk_subscriptions;
        auto order = [](const ChunkSubscription& x, const ChunkSubscription& y) {
            return std::tie(x.player, x.key.x, x.key.y) < std::tie(y.player, y.key.x, y.key.y);
        };
        std::vector<ChunkSubscription> left = step.left;
        std::sort(held.begin(), held.end(), order);
        std::sort(left.begin(), left.end(), order);
        // Comparing whole sorted lists also catches duplicates: after "twice", a second pair for
        // player 2 would give three entries against the expected two.
        EXPECT_EQ(held, left) << step.what;
        for (const ChunkSubscription& pair : step.left) EXPECT_TRUE(is_chunk_subscribed(pair.player, pair.key)) << step.what;
    }

    // Player 3 is subscribed to chunk a but has no peer: a failed send. Chunk b has player 2.
    EXPECT_EQ(packet_send_to_chunk_subscribers(marker_packet(1), a), 0);
    EXPECT_EQ(packet_send_to_chunk_subscribers(marker_packet(2), b), 1);
    EXPECT_EQ(packet_send_to_chunk_subscribers(marker_packet(3), chunk_key{9, 9}), 0);
    // Player 1 joins chunk b only after marker 2 went out, so the first client must see marker 4
    // alone, while the second sees 2 and then 4.
    add_chunk_subscription(1, b);
    EXPECT_EQ(packet_send_to_chunk_subscribers(marker_packet(4), b), 2);
    EXPECT_EQ(received(*first), (std::vector<Bytes>{bytes_of(marker_packet(4))}));
    EXPECT_EQ(received(*second), (std::vector<Bytes>{bytes_of(marker_packet(2)), bytes_of(marker_packet(4))}));
}

TEST_F(Connections, ABroadcastIsOnePacketForEveryLoggedInPlayerAndNothingWithoutOne) {
    // Nobody logged in: nothing goes out and nothing is left behind (LeakSanitizer).
    broadcast_world_clock_snapshot();
    send_debug_group_stats();

    Player* one = nullptr;
    auto first = server.logged_in_client(1, &one);
    auto second = server.logged_in_client(2);
    ASSERT_TRUE(first && second);
    Player away;
    away.id = 3;
    put_player(away);
    auto logged_out = server.logged_in_client(4);
    // The connection stays open and only the flag is cleared, so the flag alone must keep this
    // player out of the broadcasts.
    get_player(player_id(4))->logged_in = false;

    broadcast_world_clock_snapshot();
    send_debug_group_stats();
    for (ProtocolClient* client : {first.get(), second.get()}) {
        std::vector<Bytes> got = received(*client);
        // Fatal because the lines below index both entries; they come in send order, the clock
        // first and the group stats second.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].size(), 27u);
        EXPECT_EQ(got[0][0], 10);
        EXPECT_EQ(got[1].size(), 265u);
        EXPECT_EQ(got[1][0], 6);
    }
    EXPECT_TRUE(received(*logged_out).empty());

    // One player's sends.
    EXPECT_TRUE(packet_send_to_player_id(marker_packet(5), 1));
    EXPECT_FALSE(packet_send_to_player_id(marker_packet(6), 3));   // no peer
    EXPECT_FALSE(packet_send_to_player_id(marker_packet(7), 4));   // logged out
    EXPECT_FALSE(packet_send_to_player_id(marker_packet(8), 99));  // no such player
    // The loop above already drained the two broadcasts, so only marker 5 can remain.
    EXPECT_EQ(received(*first), (std::vector<Bytes>{bytes_of(marker_packet(5))}));
}

TEST_F(Connections, ACallerIsValidOnlyWhileItsPlayerIsLoggedInOnThatPeer) {
    Player* player = nullptr;
    auto client = server.logged_in_client(7, &player);
    ASSERT_TRUE(client);
    // Taken before player 8 logs in, because the last peer in the list is then a different one.
    ENetPeer* peer = server.peers().back();
    EXPECT_TRUE(client_context_valid(make_client_context(peer)));
    EXPECT_EQ(make_client_context(peer).id, player_id(7));

    // The world reset leaves the binding on the peer while the player logs in anew elsewhere.
    auto other = server.logged_in_client(8);
    // Player 7 now points at player 8's peer while the old peer is still bound to player 7, so a
    // context made from the old peer no longer matches.
    player->peer = server.peers().back();
    EXPECT_FALSE(client_context_valid(make_client_context(peer)));
    // Restoring the peer first leaves the cleared login flag as the only reason for the next check
    // to fail.
    player->peer = peer;
    player->logged_in = false;
    EXPECT_FALSE(client_context_valid(make_client_context(peer)));

    EXPECT_FALSE(client_context_valid(make_client_context(nullptr)));
    ENetPeer unbound{};
    EXPECT_EQ(make_client_context(&unbound).id, player_id(0));
    EXPECT_EQ(make_client_context(&unbound).player, nullptr);
}

TEST_F(Connections, ADisconnectDropsThePacketsItsPeerLeftInTheQueue) {
    // These peers never connect; the queue tells them apart by address alone.
    ENetPeer gone{};
    ENetPeer staying{};
    u8 bytes[] = {4, 1};
    queue_server_packet(&gone, bytes, 2);
    queue_server_packet(&staying, bytes, 2);
    queue_server_packet(&gone, bytes, 2);
    queue_server_packet(&gone, bytes, 0);  // refused

    ENetEvent event{};
    event.type = ENET_EVENT_TYPE_DISCONNECT;
    event.peer = &gone;
    process_network(event);
    // Of the three two-byte packets, the two from the departed peer are dropped and one stays.
    // Queue entries hold a raw peer pointer, so one left behind would outlive its connection.
    ASSERT_EQ(server_packet_queue.size(), 1u);
    EXPECT_EQ(server_packet_queue[0].peer, &staying);
    process_server_commands();
    EXPECT_TRUE(server_packet_queue.empty());
}

}  // namespace
