#include "engine/protocol.h"

#include "engine/temp_storage.h"

static constexpr s64 initial_packet_capacity = 64;

void init_packet_to_write(Packet& packet) {
    packet.data = static_cast<u8*>(talloc(initial_packet_capacity));
    packet.capacity = initial_packet_capacity;
}

void realloc_packet(Packet& packet, s64 n) {
    // Always the thread's temporary storage: the buffer is never freed on its own, so it must come
    // from the arena that the frame's reset reclaims.
    packet.data = static_cast<u8*>(tresize(packet.data, packet.capacity, packet.capacity + n));
    packet.capacity += n;
}

void realloc_packet(Packet& packet) { realloc_packet(packet, packet.capacity); }

bool read_message_header_checked(Packet& packet, PACKET_TYPE* type) { return packet_read_checked(packet, type); }
