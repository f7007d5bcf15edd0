#include "game/server/chunk_snapshots.h"

#include "engine/packet_codec.h"
#include "game/chunk.h"

std::vector<PendingChunkSnapshot> pending_chunk_snapshots;
std::vector<PendingChunkReadyAck> pending_chunk_ready_acks;

// The snapshots come with the replication records; until then no request is kept.
void queue_chunk_snapshot(Chunk& chunk, player_id player) {
    (void)chunk;
    (void)player;
}

void flush_pending_chunk_snapshots() {}
void flush_pending_init_acks() {}

void clear_pending_chunk_snapshots() {
    pending_chunk_snapshots.clear();
    pending_chunk_ready_acks.clear();
}

void handle_replication(Packet& reader) {
    u8 replication = 0;
    if (!packet_read(reader, &replication)) return;
    if (REPLICATION_TYPE(replication) == REPLICATION_TYPE::UPDATE) handle_replication_update(reader);
}

void handle_replication_update(Packet& reader) {
    u8 object = 0;
    (void)packet_read(reader, &object);
}
