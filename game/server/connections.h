// Client connections: the events of the client host, the frame's queue of received packets and
// their routing by packet type, and the four ways a finished packet reaches clients (one peer,
// one player, every logged-in player, the subscribers of a chunk).
//
// Threads: events, routing and most sends run on the main thread. Some senders also run on the
// chunk-group threads while they step, several at once: every send therefore takes
// `client_host_mutex` around its recipient lookup, the ENet packet's creation and its hand-over
// to ENet, so the packets of one thread reach each client in the order they were built. The
// host is serviced and flushed only on the main thread, while no group steps. Take the guard
// after `item_pools_mutex`, never before.
//
// A peer's `data` is null until a login binds it; it then points to a heap-allocated u64, the
// player id (the login sets it, the disconnect frees it).
#pragma once

#include <enet/enet.h>

#include <mutex>
#include <vector>

#include "engine/context.h"
#include "engine/protocol.h"
#include "engine/types.h"
#include "game/coordinates.h"

// Clients currently logged in.
extern s64 logged_in_count;

// The client host's limits: the largest legal client message (a contract proposal with 4096
// terms) is 1,179,691 bytes; ENet's default would let one fragment header allocate 32 MB.
inline constexpr size_t CLIENT_HOST_MAXIMUM_PACKET_SIZE = 2 * 1024 * 1024;
inline constexpr size_t CLIENT_HOST_MAXIMUM_WAITING_DATA = 4 * 1024 * 1024;
// Applies the limits to a client host just created.
void configure_client_host(ENetHost* host);

// Guards the client host, the players' peers and the chunk subscriptions during a send.
extern std::mutex client_host_mutex;

// One received packet waiting for dispatch: a copy in the main thread's temporary storage.
struct QueuedPacket {
    ENetPeer* peer = nullptr;
    const u8* data = nullptr;
    s64 length = 0;
};
extern std::vector<QueuedPacket> server_packet_queue;

// One event of the client host. The event's packet is always destroyed.
void process_network(const ENetEvent& event);
// Copies the bytes into temporary storage and queues them; a length below 1 is refused.
void queue_server_packet(ENetPeer* peer, const u8* bytes, s64 length);
// Routes every queued packet by its first byte, in arrival order, and empties the queue.
void process_server_commands();

// The caller as a bound peer names it; {peer, 0, null} without a binding.
Client_Context make_client_context(ENetPeer* peer);
// A peer, its player, logged in, and the player's peer is this peer.
bool client_context_valid(const Client_Context& client);
// The player id bound to the peer; 0 without a binding.
player_id peer_bound_player(const ENetPeer* peer);
// Binds the peer to the player (replacing a binding), and frees a binding.
void bind_peer(ENetPeer* peer, player_id player);
void unbind_peer(ENetPeer* peer);
// Frees the binding of every peer of the host (before the host goes).
void unbind_host_peers(ENetHost* host);

// One reliable packet to the peer on the channel; whether ENet took it. Counts the snapshot
// counters of the context when they are set.
bool server_send_packet(ENetPeer* peer, const Packet& packet, u8 channel);
// One ENet packet shared by every logged-in player with a peer, channel 0.
void packet_broadcast(const Packet& packet);
// To the player when logged in with a peer, channel 0.
bool packet_send_to_player_id(const Packet& packet, player_id player);
// To every player subscribed to the chunk, in subscription order; the number of sends ENet took.
s64 packet_send_to_chunk_subscribers(const Packet& packet, chunk_key key);

// The 3-byte ERROR packet: ERROR, the code, the offending packet type (0 for an empty packet).
void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE type);
// When the reader failed: "Malformed % request.", the ERROR packet, true.
bool server_packet_failed(const Packet& reader, ENetPeer* peer, PACKET_TYPE type);

// Packs a WORLD_CLOCK_SNAPSHOT event of the world clock and hands it to packet_broadcast.
void broadcast_world_clock_snapshot();

// Empties the frame's queue and forgets what it holds (the debug world reset).
void clear_server_packet_queue();
