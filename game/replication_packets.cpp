/*
 * Opens replication packets with their three header bytes and appends entity records up to the
 * size limit.
 */
#include "game/replication_packets.h"

void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object) {
    const u8 header[3] = {u8(PACKET_TYPE::REPLICATION), u8(replication), u8(object)};
    pw_bytes(packet, header, 3);
}

bool try_append_entity_update_record(Packet& packet, s64& record_count, const u8* record, s64 length) {
    // At 1100 bytes a 100-byte record still fits; one of 101 is refused, with packet and count
    // untouched.
    if (record_count > 0 && packet.count + length > ENTITY_UPDATE_BATCH_LIMIT) return false;
    pw_bytes(packet, record, length);
    ++record_count;
    return true;
}
