/*
 * Opens a replication packet with packet type, replication type and object type.
 */
#include "game/server/replication_header.h"

void packet_begin_replication(Packet& packet, REPLICATION_TYPE replication, OBJECT_TYPE object) {
    const u8 header[3] = {u8(PACKET_TYPE::REPLICATION), u8(replication), u8(object)};
    pw_bytes(packet, header, 3);
}
