/*
 * Takes ENet events in, turns their bytes into handler calls and sends finished packets out to
 * clients. process_network copies each received payload into server_packet_queue;
 * process_server_commands later walks that queue, reads the type byte and passes the reader on to
 * the matching handler. A caller is identified by the binding kept in the peer's data pointer,
 * which make_client_context turns into a player record. On the way out, the public send functions
 * take client_host_mutex once and then use helpers that expect it to be held.
 */
#include "game/server/connections.h"

#include <algorithm>

#include "definitions.h"
#include "engine/logging.h"
#include "engine/packet_codec.h"
#include "engine/temp_storage.h"
#include "game/player.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/debug_commands.h"
#include "game/server/login.h"
#include "game/server/rpc_dispatch.h"
#include "game/server/rpc_events.h"
#include "game/world_clock.h"

s64 logged_in_count = 0;
std::mutex client_host_mutex;
// Each entry points at bytes from talloc, so the queue has to be emptied before that temporary
// storage is reused.
std::vector<QueuedPacket> server_packet_queue;

void configure_client_host(ENetHost* host) {
    if (!host) return;
    // enet_host_create fills in ENet's own limits, so these values last only when assigned after
    // the host exists. ENet checks the waiting-data limit against each peer's own total, not
    // against the sum over the host.
    host->maximumPacketSize = CLIENT_HOST_MAXIMUM_PACKET_SIZE;
    host->maximumWaitingData = CLIENT_HOST_MAXIMUM_WAITING_DATA;
}

// ---------------------------------------------------------------------------------------------
// Events and the frame's queue

namespace {

void log_new_client(const ENetPeer* peer) {
    char* text = static_cast<char*>(talloc(64));
    // After a failed conversion the buffer has no dependable content, so it is cut to an empty
    // string before the log reads it as a C string.
    if (enet_address_get_host_ip(&peer->address, text, 64) != 0) text[0] = '\0';
    log_info(TOPIC_NETWORK, "A new client connected from %:%", std::string_view(text), peer->address.port);
}

// A peer that is gone must not act through packets it sent before it left: its slot may be
// reused by a new connection within the same frame.
void drop_queued_packets_of(const ENetPeer* peer) {
    std::erase_if(server_packet_queue, [peer](const QueuedPacket& queued) { return queued.peer == peer; });
}

}  // namespace

void process_network(const ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            log_connection("CONNECT", event.peer);
            log_new_client(event.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            // An empty payload has no type byte to route by, so it is answered here and never
            // reaches the queue.
            if (event.packet && event.packet->data && event.packet->dataLength > 0) {
                queue_server_packet(event.peer, event.packet->data, s64(event.packet->dataLength));
            } else {
                log_warning(TOPIC_NETWORK, "Dropping malformed network packet.");
                send_protocol_error(event.peer, ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::NONE);
            }
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            log_connection("DISCONNECT", event.peer);
            drop_queued_packets_of(event.peer);
            handle_logout_request(event.peer);
            break;
        case ENET_EVENT_TYPE_NONE:
            break;
    }
    // ENet leaves the packet null for events other than a receive, so this one call covers every
    // case.
    if (event.packet) enet_packet_destroy(event.packet);
}

void queue_server_packet(ENetPeer* peer, const u8* bytes, s64 length) {
    if (length < 1) return;
    // The source bytes belong to the ENet packet that process_network destroys once this returns,
    // so the queue needs its own copy.
    u8* copy = static_cast<u8*>(talloc(length));
    std::memcpy(copy, bytes, size_t(length));
    server_packet_queue.push_back({peer, copy, length});
}

void process_server_commands() {
    // A handler may disconnect peers (the world reset), which drops their packets from the
    // queue: walk by index over what is left.
    for (size_t i = 0; i < server_packet_queue.size(); ++i) {
        // Copied, not referenced: a handler that drops packets shifts or clears the vector's
        // elements, and a reference into it would then name another entry or none.
        QueuedPacket queued = server_packet_queue[i];
        Packet reader;
        init_packet_to_read(reader, queued.data, queued.length);
        u8 type = 0;
        if (!packet_read(reader, &type)) {
            log_warning(TOPIC_NETWORK, "Dropping malformed packet before packet type.");
            continue;
        }
        switch (PACKET_TYPE(type)) {
            case PACKET_TYPE::RPC:
                dispatch_rpc_client(reader, queued.peer);
                break;
            case PACKET_TYPE::REPLICATION:
                handle_replication(reader);
                break;
            case PACKET_TYPE::LOGIN_REQUEST:
                handle_login_request(reader, queued.peer);
                break;
            case PACKET_TYPE::DEBUG_QUERY_GAME_STATE:
                handle_debug_query_game_state(queued.peer, reader);
                break;
            default:
                break;
        }
        // The flag is looked at once the handler has returned, so a read that failed anywhere in
        // it is logged in this one place. The next queued packet gets a new reader.
        if (reader.failed)
            log_warning(TOPIC_NETWORK, "Dropped malformed packet of type %.", enum_member_name(PACKET_TYPE(type)));
    }
    server_packet_queue.clear();
}

void clear_server_packet_queue() { server_packet_queue.clear(); }

// ---------------------------------------------------------------------------------------------
// Callers

player_id peer_bound_player(const ENetPeer* peer) {
    // Id 0 means that nobody is bound; make_client_context relies on it to skip the player lookup.
    if (!peer || !peer->data) return 0;
    return player_id(*static_cast<const u64*>(peer->data));
}

void bind_peer(ENetPeer* peer, player_id player) {
    // Frees the u64 of an earlier binding first; overwriting the pointer would leak it.
    unbind_peer(peer);
    peer->data = new u64(u64(player));
}

void unbind_peer(ENetPeer* peer) {
    // Deleting null does nothing, so a peer that never logged in can be unbound too, and resetting
    // the pointer below lets a second call pass without a double free.
    delete static_cast<u64*>(peer->data);
    peer->data = nullptr;
}

void unbind_host_peers(ENetHost* host) {
    if (!host) return;
    for (size_t i = 0; i < host->peerCount; ++i) unbind_peer(&host->peers[i]);
}

Client_Context make_client_context(ENetPeer* peer) {
    Client_Context client;
    client.peer = peer;
    client.id = peer_bound_player(peer);
    if (client.id != 0) client.player = get_player(client.id);
    return client;
}

bool client_context_valid(const Client_Context& client) {
    // A binding that a world reset left on a peer never acts for the player logged in anew.
    return client.peer && client.player && client.player->logged_in && client.player->peer == client.peer;
}

// ---------------------------------------------------------------------------------------------
// Sends

namespace {

ENetPacket* reliable_packet(const Packet& packet) {
    // ENet copies the bytes here, as no flag tells it to keep the caller's buffer, so the Packet
    // may be reused as soon as the send returns.
    return enet_packet_create(packet.data, size_t(packet.count), ENET_PACKET_FLAG_RELIABLE);
}

// The caller holds client_host_mutex.
bool send_locked(ENetPeer* peer, const Packet& packet, u8 channel) {
    ENetPacket* created = reliable_packet(packet);
    if (!created) return false;
    // Once this succeeds ENet owns the created packet and may free it, which is why the counters
    // below take the size from the Packet instead.
    if (enet_peer_send(peer, channel, created) != 0) {
        // ENet leaves a packet it refused with the caller.
        enet_packet_destroy(created);
        return false;
    }
    if (context.chunk_snapshot_packet_count) *context.chunk_snapshot_packet_count += 1;
    if (context.chunk_snapshot_byte_count) *context.chunk_snapshot_byte_count += packet.count;
    return true;
}

ENetPeer* logged_in_peer(player_id id) {
    Player* player = get_player(id);
    return player && player->logged_in ? static_cast<ENetPeer*>(player->peer) : nullptr;
}

bool send_to_player_locked(const Packet& packet, player_id id) {
    ENetPeer* peer = logged_in_peer(id);
    return peer && send_locked(peer, packet, 0);
}

}  // namespace

bool server_send_packet(ENetPeer* peer, const Packet& packet, u8 channel) {
    if (!peer) return false;
    std::lock_guard lock(client_host_mutex);
    return send_locked(peer, packet, channel);
}

void packet_broadcast(const Packet& packet) {
    std::lock_guard lock(client_host_mutex);
    ENetPacket* shared = nullptr;
    for (Player& player : players.records) {
        if (!player.logged_in || !player.peer) continue;
        // Created at the first eligible player, so a broadcast with nobody logged in allocates
        // nothing. ENet raises the packet's reference count as it queues it for a peer and frees
        // it when the last use is done, which lets one copy serve all of them.
        if (!shared) shared = reliable_packet(packet);
        if (!shared) return;
        (void)enet_peer_send(static_cast<ENetPeer*>(player.peer), 0, shared);
    }
    // A packet that no peer took belongs to nobody else.
    if (shared && shared->referenceCount == 0) enet_packet_destroy(shared);
}

bool packet_send_to_player_id(const Packet& packet, player_id id) {
    std::lock_guard lock(client_host_mutex);
    return send_to_player_locked(packet, id);
}

s64 packet_send_to_chunk_subscribers(const Packet& packet, chunk_key key) {
    std::lock_guard lock(client_host_mutex);
    // The pointer leads into the live subscription index, so it is fetched and used up under the
    // same lock. The loop needs the locked helper: std::mutex is not recursive, and
    // packet_send_to_player_id would lock it again. With three subscribers of whom one is logged
    // out, the result is at most 2.
    const std::vector<player_id>* subscribers = chunk_subscribers(key);
    if (!subscribers) return 0;
    s64 sent = 0;
    for (player_id id : *subscribers) sent += send_to_player_locked(packet, id) ? 1 : 0;
    return sent;
}

void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE type) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::ERROR);
    packet_write(packet, code);
    packet_write(packet, type);
    (void)server_send_packet(peer, packet, 0);
}

bool server_packet_failed(const Packet& reader, ENetPeer* peer, PACKET_TYPE type) {
    if (!reader.failed) return false;
    log_warning(TOPIC_NETWORK, "Malformed % request.", enum_member_name(type));
    send_protocol_error(peer, ERROR_CODE::MALFORMED_REQUEST, type);
    return true;
}

void broadcast_world_clock_snapshot() {
    broadcast_rpc_world_clock_snapshot(world_clock.elapsed_game_seconds, world_clock.rate);
}
