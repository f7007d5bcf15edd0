/*
 * Encodes a changed entity once and copies the same bytes into the packet of each subscriber.
 * Queueing finds or makes the receiver's batch and tries the append; when the record does not fit,
 * it flushes that batch and appends to the restarted packet. Nothing here sends the last, partly
 * filled packets, so the caller has to flush each batch once it stops queueing. The list and the
 * counters are the caller's and pass through the calls.
 */
#include "game/server/entity_batches.h"

#include <enet/enet.h>

#include "definitions.h"
#include "game/chunk.h"
#include "game/object_kinds.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/replication_packets.h"

namespace {

void begin_batch_packet(Packet& packet) {
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
}

// A linear search, relying on at most one batch per player; find_entity_update_batch keeps that by
// searching before it adds.
EntityUpdateBatch* batch_of(EntityUpdateBatchList& batches, player_id player) {
    for (EntityUpdateBatch& batch : batches)
        if (batch.player == player) return &batch;
    return nullptr;
}

}  // namespace

EntityUpdateBatch* find_entity_update_batch(EntityUpdateBatchList& batches, player_id player) {
    if (EntityUpdateBatch* found = batch_of(batches, player)) return found;
    // The login is checked only when a batch is made; a later find returns the batch with its
    // stored peer.
    Player* record = get_player(player);
    if (!record || !record->logged_in || !record->peer) return nullptr;
    EntityUpdateBatch& made = batches.emplace_back();
    made.player = player;
    made.peer = record->peer;
    begin_batch_packet(made.packet);
    return &made;
}

void flush_entity_update_batch(EntityUpdateBatch* batch, EntityReplicationStats& stats) {
    if (!batch || batch->record_count == 0) return;
    (void)server_send_packet(batch->peer, batch->packet, 0);
    ++stats.packets;
    stats.bytes += batch->packet.count;
    if (batch->packet.count > stats.max_packet_bytes) stats.max_packet_bytes = batch->packet.count;
    // The buffer is kept for the next records: only the header is written again.
    batch->packet.count = 0;
    batch->record_count = 0;
    begin_batch_packet(batch->packet);
}

template <class K>
void queue_entity_update(EntityUpdateBatchList& batches, EntityReplicationStats& stats, const K& entity) {
    Packet record;
    packet_write(record, u8(ClassKind<K>::kind));
    packet_write(record, entity);
    const std::vector<player_id>* subscribers = chunk_subscribers(world_to_chunk(entity.p));
    if (!subscribers) return;
    s64 taken = 0;
    for (player_id player : *subscribers) {
        EntityUpdateBatch* batch = find_entity_update_batch(batches, player);
        // An entity queued twice in a row gives each player one record, even if a flush came
        // between. Only the last id is compared: A, B, A appends A twice.
        if (!batch || batch->last_entity_id == entity.id) continue;
        if (!try_append_entity_update_record(batch->packet, batch->record_count, record.data, record.count)) {
            ++stats.size_flushes;
            flush_entity_update_batch(batch, stats);
            (void)try_append_entity_update_record(batch->packet, batch->record_count, record.data, record.count);
        }
        // A 1198-byte record after the 3-byte header makes 1201, so it leaves at once and alone.
        if (batch->packet.count > ENTITY_UPDATE_BATCH_LIMIT) {
            ++stats.oversized;
            log_warning(TOPIC_NETWORK, "entity.replication oversized record id=% type=% bytes=% target=%", entity.id,
                        type_of<K>(), batch->packet.count, ENTITY_UPDATE_BATCH_LIMIT);
            flush_entity_update_batch(batch, stats);
        }
        batch->last_entity_id = entity.id;
        ++taken;
    }
    if (taken == 0) return;
    ++stats.entities;
    stats.records += taken;
    stats.fanout += taken;
}

// The template's body is visible only in this file, so each kind needs its instance here for other
// files to link.
#define BRIM_QUEUE_ENTITY_UPDATE_INSTANCE_(C, E, l) \
    template void queue_entity_update<C>(EntityUpdateBatchList&, EntityReplicationStats&, const C&);
ENTITY_KINDS(BRIM_QUEUE_ENTITY_UPDATE_INSTANCE_)
#undef BRIM_QUEUE_ENTITY_UPDATE_INSTANCE_
