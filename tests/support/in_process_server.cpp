/*
 * Runs the server's network side on the test thread by standing in for the global client host and
 * outbox while an object lives. Clients call `pump` while they wait, which takes events in, runs
 * the command and update steps and flushes the replies. The server must therefore outlive its
 * clients, which hold a pointer to it.
 */
#include "tests/support/in_process_server.h"

#include "engine/temp_storage.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/chunk_hydration.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/connections.h"
#include "game/server/server.h"
#include "tests/support/server_process.h"

namespace test_support {

InProcessServer::InProcessServer() {
    enet_initialize();
    // A port can be taken between the pick and the bind, so each attempt picks a new one; `ok()`
    // tells whether one succeeded.
    for (int attempt = 0; attempt < 8 && !host_; ++attempt) {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        port_ = free_udp_port();
        address.port = enet_uint16(port_);
        host_ = enet_host_create(&address, 32, 2, 0, 0);
    }
    configure_client_host(host_);
    saved_host_ = client_host;
    client_host = host_;
    // The world reaches these clients as it reaches the real server's.
    install_server_outbox();
}

// The globals are restored first, so nothing reaches the host while it goes. Peers are unbound
// before the destroy because their memory goes with the host.
InProcessServer::~InProcessServer() {
    install_world_outbox(world_outbox_defaults());
    client_host = saved_host_;
    clear_server_packet_queue();
    if (!host_) return;
    unbind_host_peers(host_);
    enet_host_destroy(host_);
}

void InProcessServer::pump() {
    if (!host_) return;
    ENetEvent event;
    while (enet_host_service(host_, &event, 0) > 0) {
        // Recorded before the event is processed, so `peers_` keeps the order of connection.
        if (event.type == ENET_EVENT_TYPE_CONNECT) peers_.push_back(event.peer);
        process_network(event);
    }
    process_server_commands();
    pre_update();
    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    enet_host_flush(host_);
    reset_temporary_storage();
}

std::unique_ptr<ProtocolClient> InProcessServer::client() {
    return std::make_unique<ProtocolClient>([this] { pump(); });
}

std::unique_ptr<ProtocolClient> InProcessServer::logged_in_client(u64 id, Player** player_out) {
    auto protocol = client();
    // Counted before connecting, because the pumping inside `connect` may already add the peer.
    size_t known = peers_.size();
    if (!protocol->connect(port_)) return nullptr;
    // The server sees the connection once it has serviced the client's acknowledgement.
    for (int i = 0; i < 1000 && peers_.size() == known; ++i) protocol->enet().service(std::chrono::milliseconds(1));
    if (peers_.size() == known) return nullptr;
    Player record;
    record.id = id;
    record.username = "player" + std::to_string(id);
    Player* player = put_player(record);
    bind_peer_to_player(peers_.back(), *player);
    if (player_out) *player_out = player;
    return protocol;
}

void bind_peer_to_player(ENetPeer* peer, Player& player) {
    bind_peer(peer, player.id);
    player.peer = peer;
    player.logged_in = true;
}

}  // namespace test_support
