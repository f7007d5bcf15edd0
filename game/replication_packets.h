// Pure packet rules of replication, shared by the server's replication pass and the built-in
// scenarios: the header that opens every replication packet and the append rule of entity update
// batches.
#pragma once

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/object.h"

// Appends REPLICATION (4), the replication type and the object type, one byte each, as they are:
// neither value is checked. Written first, before the body.
void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object);

// The most bytes of an entity update batch packet, header included.
inline constexpr s64 ENTITY_UPDATE_BATCH_LIMIT = 1200;

// Appends the record unless the packet already holds records and would pass the limit with it:
// the first record after the header is always taken.
bool try_append_entity_update_record(Packet& packet, s64& record_count, const u8* record, s64 length);
