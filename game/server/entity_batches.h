// Entity update batches: within one replication pass the UPDATE record of every changed entity
// goes into one packet per receiving player (a subscriber of the entity's chunk), UPDATE/ENTITY
// with the records back to back. A batch is sent early when the next record would take its
// packet past 1200 bytes, and once more at the end of the pass; the first record after the
// header is always taken, so only a record longer than 1197 bytes makes a longer packet.
//
// Main thread only, inside the pass while the chunk-group threads wait. The batches and the
// encoded records live in the main thread's temporary storage; the pass sends every batch
// before it returns.
#pragma once

#include <vector>

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/replication_packets.h"

struct _ENetPeer;

struct EntityUpdateBatch {
    player_id player;           // the receiving player
    _ENetPeer* peer = nullptr;  // the player's peer when the batch was made
    Packet packet;              // always begins with the UPDATE/ENTITY header
    s64 record_count = 0;       // records since the header was written
    entity_id last_entity_id;   // the entity appended last; kept across sends
};

// A pass's batches in the order they were made. Growing the list moves its elements, so a
// batch is looked up again for every subscription and no pointer to one is kept across a find.
using EntityUpdateBatchList = std::vector<EntityUpdateBatch>;

// The counters of one pass, logged at its end in this order.
struct EntityReplicationStats {
    s64 entities = 0;          // changed entities that reached at least one batch
    s64 records = 0;           // records appended, over all batches
    s64 packets = 0;           // batch packets handed to the network
    s64 bytes = 0;             // their bytes, headers included
    s64 max_packet_bytes = 0;  // the longest of them
    s64 fanout = 0;            // batches that took a record, summed over the records
    s64 size_flushes = 0;      // batches sent early because the next record did not fit
    s64 oversized = 0;         // packets longer than the limit after an append
};

// The player's batch of this pass, made on first use when the player is logged in with a
// peer; null otherwise (the list is then unchanged).
EntityUpdateBatch* find_entity_update_batch(EntityUpdateBatchList& batches, player_id player);
// Sends a batch that holds records (counted whatever ENet reports) and starts its packet
// again with the header alone; nothing for none or an empty batch.
void flush_entity_update_batch(EntityUpdateBatch* batch, EntityReplicationStats& stats);
// Encodes the entity's entry (kind byte, record) once and appends it to the batch of every
// player subscribed to the chunk under the entity. One instance per entity kind.
template <class K>
void queue_entity_update(EntityUpdateBatchList& batches, EntityReplicationStats& stats, const K& entity);
