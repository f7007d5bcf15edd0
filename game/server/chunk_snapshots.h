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

// Queues the chunk's snapshot for the player with the context's call id.
void queue_chunk_snapshot(Chunk& chunk, player_id player);
// Serves the first two requests, each followed by its acknowledgement.
void flush_pending_chunk_snapshots();
// Sends every due CHUNK_READY.
void flush_pending_init_acks();
// Empties both queues (the debug world reset).
void clear_pending_chunk_snapshots();

// A client's REPLICATION packet, the reader after the type byte: its replication type and, for
// UPDATE, its object type are read; nothing is done with them.
void handle_replication(Packet& reader);
void handle_replication_update(Packet& reader);
