// Chunk snapshots and chunk-ready acknowledgements: a client that subscribes to a chunk gets
// everything the chunk holds (entities with what they carry, ground stacks, blocks) as UPSERT
// records to its peer alone, then a CHUNK_READY event that marks the end. At most two snapshots
// go out per frame. Also the reading of the REPLICATION packets clients send (read, dropped).
// Main thread.
#pragma once

#include <vector>

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/coordinates.h"

struct Chunk;
struct _ENetPeer;

struct PendingChunkSnapshot {
    chunk_key key;
    player_id player;
    u64 call_id = 0;     // the context's when it was queued
    f64 queued_at = 0;   // server uptime
};
extern std::vector<PendingChunkSnapshot> pending_chunk_snapshots;

struct PendingChunkReadyAck {
    chunk_key key;
    player_id player;
    f64 due_at = 0;
    u64 call_id = 0;
    f64 snapshot_requested_at = 0;
    f64 queued_at = 0;
};
extern std::vector<PendingChunkReadyAck> pending_chunk_ready_acks;

// At most this many snapshots are sent in one main-loop pass.
inline constexpr size_t CHUNK_SNAPSHOTS_PER_PASS = 2;

// Queues the chunk's snapshot for the player with the context's call id.
void queue_chunk_snapshot(Chunk& chunk, player_id player);
// Serves the first two requests, each followed by its acknowledgement (queued also when nothing
// could be sent: no player, no peer, the chunk gone).
void flush_pending_chunk_snapshots();
// Sends every due CHUNK_READY whose player still has a peer; every due entry leaves the queue.
void flush_pending_init_acks();

struct ChunkSnapshotSize {
    s64 packets = 0;
    s64 bytes = 0;
};
// The chunk to the peer alone: its live entities standing in it with their live carried stacks,
// its ground stacks, then its live blocks; the host is flushed at the end. The packets and bytes
// of every send made for it; nothing for no chunk or no peer.
ChunkSnapshotSize send_chunk_snapshot(Chunk* chunk, _ENetPeer* peer);
// The entity's UPSERT, then each of its carried stacks that is not DESTROYED. One instance per
// entity kind.
template <class K>
void send_entity_snapshot(const K& entity, _ENetPeer* peer);
// Queues a CHUNK_READY due now with the context's call id.
void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_requested_at);
// CHUNK_READY with the chunk's group and owner (0 and 0 when it is not resident) under the call
// id.
void send_server_event_chunk_ready(chunk_key key, _ENetPeer* peer, u64 call_id);
// Empties both queues (the debug world reset).
void clear_pending_chunk_snapshots();

// A client's REPLICATION packet, the reader after the type byte: its replication type and, for
// UPDATE, its object type are read; nothing is done with them.
void handle_replication(Packet& reader);
void handle_replication_update(Packet& reader);
