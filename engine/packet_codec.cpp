/*
 * Writes a string as its byte count and bytes, and reads it back only after checking that count.
 */
#include "engine/packet_codec.h"

void packet_write(Packet& packet, const std::string& value) {
    s64 count = s64(value.size());
    pw_bytes(packet, &count, 8);
    if (count > 0) pw_bytes(packet, value.data(), count);
}

bool packet_read(Packet& packet, std::string* destination) {
    s64 count = 0;
    // The range tests come first, so packet_can_read is asked only about counts from 0 to
    // max_wire_count.
    if (!packet_read(packet, &count) || count < 0 || count > max_wire_count || !packet_can_read(packet, count)) {
        packet_fail(packet);
        *destination = std::string();
        return false;
    }
    destination->assign(reinterpret_cast<const char*>(packet.data + packet.cursor), size_t(count));
    packet.cursor += count;
    return true;
}
