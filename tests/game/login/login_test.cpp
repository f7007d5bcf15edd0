// Logins and logouts in process: which names may become accounts, the camera a login reports,
// and the disconnects that a client cannot stage through the binary (a count already at 0, a
// peer that the player has left behind).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "game/home_claims.h"
#include "game/player.h"
#include "game/server/connections.h"
#include "game/server/login.h"
#include "game/rpc_table.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::ClientPacket;
using test_support::InProcessServer;

// The limit counts bytes, not letters: ten two-byte letters make 20 bytes and pass, eleven make 22
// and are refused. Every row runs even after one fails, and the streamed label names the row at
// fault.
TEST(LoginNames, OnlyShortCleanUtf8NamesMayBecomeAccounts) {
    struct Case {
        const char* what;
        std::string name;
        bool accepted;
    };
    std::string ten_e_acute;
    for (int i = 0; i < 10; ++i) ten_e_acute += "\xC3\xA9";
    // The NUL row passes its length of 3, since a string built from the bare literal would end at
    // the NUL and test just "a". The malformed rows sit at edges of UTF-8: C0 AF spells the slash
    // 2F in two bytes, ED A0 80 is U+D800, and F4 90 80 80 is U+110000, one past the last code
    // point.
    const Case cases[] = {
        {"empty", "", false},
        {"20 bytes", std::string(20, 'a'), true},
        {"21 bytes", std::string(21, 'a'), false},
        {"ten two-byte letters", ten_e_acute, true},
        {"eleven two-byte letters", ten_e_acute + "\xC3\xA9", false},
        {"line break", "a\nb", false},
        {"DEL", "a\x7F", false},
        {"NUL", std::string("a\0b", 3), false},
        {"lead without its continuation", "\xC3\x28", false},
        {"cut at the end", "ab\xE2\x82", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"stray continuation", "\x80", false},
        {"three- and four-byte letters", "\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"space and tilde", "a b~", true},
    };
    for (const Case& c : cases) EXPECT_EQ(login_name_acceptable(c.name), c.accepted) << c.what;
}

// Members are built in declaration order and destroyed in reverse, so the log capture exists
// before the server and outlives it. Both are constructed before SetUp runs.
class LoginInProcess : public ::testing::Test {
protected:
    // The claims, the login count and the world live outside the fixture and would carry over from
    // an earlier test. A failed assertion here makes gtest skip the test body.
    void SetUp() override {
        test_support::reset_test_world();
        clear_chunk_claims();
        logged_in_count = 0;
        ASSERT_TRUE(server.ok());
    }
    void TearDown() override {
        clear_chunk_claims();
        logged_in_count = 0;
        test_support::reset_test_world();
    }

    // Disconnects the client and pumps until the server has handled it.
    void leave(test_support::ProtocolClient& client) {
        client.disconnect();
        // Gives up after 500 rounds, at least half a second of sleeping, without reporting a
        // failure; the caller's own log expectations have to catch a disconnect that was not
        // handled.
        for (int i = 0; i < 500 && !gone(); ++i) {
            server.pump();
            std::this_thread::sleep_for(1ms);
        }
    }
    // Either kind of line ends the wait, because a stale peer's line says "disconnect from" and
    // does not contain "disconnected". The baseline must be moved up after each leave: with one
    // line seen and a baseline still at 0, the next leave would return before pumping at all.
    bool gone() const {
        return log.count_containing("disconnected") + log.count_containing("stale peer") > disconnect_lines_seen;
    }

    test_support::LogCapture log;
    InProcessServer server;
    s64 disconnect_lines_seen = 0;
};

TEST_F(LoginInProcess, LoginCameraIsTheSavedOneElseTheHomeCentreElseTheOrigin) {
    Player player;
    player.id = 9;
    // Later steps change the player through this pointer, not through the local copy above.
    Player* stored = put_player(player);
    EXPECT_EQ(player_login_camera_position(nullptr), (vec2{0, 0}));
    EXPECT_EQ(player_login_camera_position(stored), (vec2{0, 0}));
    // The expected centre follows from chunks 1024 units wide: (2 + 0.5) * 1024 = 2560 and (-1 +
    // 0.5) * 1024 = -512.
    remember_chunk_claim(ChunkClaim{chunk_key(2, -1), player_id(9), 0});
    EXPECT_EQ(player_login_camera_position(stored), (vec2{2560.0f, -512.0f}));
    // The claim is still in place here, so this shows that a saved position wins over the home
    // centre.
    stored->saved_camera_pos = vec2{12.5f, -3.25f};
    stored->saved_camera_pos_set = true;
    EXPECT_EQ(player_login_camera_position(stored), (vec2{12.5f, -3.25f}));
}

TEST_F(LoginInProcess, DisconnectsOfTheCurrentPeerAStalePeerAndAnUnboundPeer) {
    Player* watcher = nullptr;
    auto watching = server.logged_in_client(1, &watcher);
    Player* leaving = nullptr;
    auto client = server.logged_in_client(2, &leaving);
    Player* left_behind = nullptr;
    auto stale = server.logged_in_client(3, &left_behind);
    // This client connects but never logs in, so its peer has no player bound to it.
    auto unbound = server.client();
    ASSERT_TRUE(watching && client && stale && unbound->connect(server.port()));
    // The bindings above raise no count: a disconnect at 0 keeps it there.
    ASSERT_EQ(logged_in_count, 0);

    leave(*client);
    EXPECT_TRUE(log.has("player2 disconnected.")) << log.dump();
    EXPECT_FALSE(leaving->logged_in);
    EXPECT_EQ(leaving->peer, nullptr);
    EXPECT_EQ(logged_in_count, 0);
    std::optional<ClientPacket> logout = watching->wait_for_event(u16(RPC_SERVER_ID::PLAYER_LOGOUT));
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->bytes.size(), 19u);
    u64 id = 0;
    // The player id fills the first eight bytes of the body; copying them avoids reading a u64
    // from an address that may not be aligned for it.
    std::memcpy(&id, logout->body.data(), 8);
    EXPECT_EQ(id, 2u);
    disconnect_lines_seen = log.count_containing("disconnected") + log.count_containing("stale peer");

    // Player 3 has moved on to another peer: the old one's disconnect changes nothing.
    ENetPeer* old_peer = left_behind->peer;
    // Borrowing the watcher's peer makes player 3's current peer differ from the one about to
    // disconnect.
    left_behind->peer = watcher->peer;
    leave(*stale);
    EXPECT_TRUE(log.has("Ignoring disconnect from stale peer for player3.")) << log.dump();
    EXPECT_TRUE(left_behind->logged_in);
    EXPECT_EQ(left_behind->peer, watcher->peer);
    // The player is left alone, yet the departing peer still loses its own binding.
    EXPECT_EQ(old_peer->data, nullptr);
    disconnect_lines_seen = log.count_containing("disconnected") + log.count_containing("stale peer");

    leave(*unbound);
    EXPECT_TRUE(log.has("player disconnected before logging in")) << log.dump();
    // Player 3 still shares the watcher's peer, so this also shows that neither later disconnect
    // logged the watcher out.
    EXPECT_TRUE(watcher->logged_in);
    // Nobody else was told about the two that were never logged in here.
    for (const ClientPacket& packet : watching->drain(100ms))
        EXPECT_FALSE(packet.is_event(u16(RPC_SERVER_ID::PLAYER_LOGOUT)));
}

TEST_F(LoginInProcess, ABindingThatAWorldResetLeftBehindActsForNobody) {
    Player* player = nullptr;
    auto client = server.logged_in_client(5, &player);
    ASSERT_TRUE(client);
    // Kept in a local because the player's own pointer is cleared below, and the checks after the
    // login need the same peer.
    ENetPeer* peer = player->peer;
    // What the reset does to the player; the peer keeps its binding until its disconnect.
    player->logged_in = false;
    player->peer = nullptr;
    // Without a leftover binding on the peer, the rest would exercise just an ordinary first
    // login.
    ASSERT_NE(peer->data, nullptr);

    ASSERT_TRUE(client->login("player5"));
    std::optional<ClientPacket> reply =
        client->wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_result, u8(LOGIN_RESULT::OK));
    EXPECT_EQ(reply->login_player, 5u);
    // A first login again: bound anew, counted, announced.
    EXPECT_TRUE(player->logged_in);
    EXPECT_EQ(player->peer, peer);
    EXPECT_EQ(peer_bound_player(peer), player_id(5));
    // SetUp left the count at 0 and the test's own binding did not raise it, so the 1 comes from
    // this login.
    EXPECT_EQ(logged_in_count, 1);
    EXPECT_TRUE(client->wait_for_event(u16(RPC_SERVER_ID::PLAYER_LOGIN)));
}

}  // namespace
