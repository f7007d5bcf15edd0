// The server's client side run in the test's own process: a real client host on a loopback
// port, driven one frame step at a time by `pump` (the network service, the command pass, the
// pre-update, the chunk snapshots and acknowledgements, the host flush and the reset of
// temporary storage), and the binding of a connected peer to a player as a login makes it.
// Protocol clients made by `client()` pump it while they wait, so everything runs on the test
// thread. While it lives the server's outbox is installed, so world rules reach its clients.
#pragma once

#include <enet/enet.h>

#include <memory>
#include <vector>

#include "engine/types.h"
#include "tests/support/protocol_client.h"

struct Player;

namespace test_support {

class InProcessServer {
public:
    InProcessServer();
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    bool ok() const { return host_ != nullptr; }
    int port() const { return port_; }

    // One frame's steps from the network service to the host flush.
    void pump();
    // A protocol client that pumps this server while it waits.
    std::unique_ptr<ProtocolClient> client();
    // A connected client with its server-side peer bound to a new logged-in player of the id.
    std::unique_ptr<ProtocolClient> logged_in_client(u64 player_id, Player** player = nullptr);
    // The server-side peers in the order they connected (disconnected ones stay listed).
    const std::vector<ENetPeer*>& peers() const { return peers_; }

private:
    ENetHost* host_ = nullptr;
    ENetHost* saved_host_ = nullptr;
    int port_ = 0;
    std::vector<ENetPeer*> peers_;
};

// Binds the peer to the player as a successful login does: peer data, player peer, logged in.
void bind_peer_to_player(ENetPeer* peer, Player& player);

}  // namespace test_support
