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

template <size_t N>
static std::string_view pick(const std::string_view (&names)[N], u8 value) {
    return value < N ? names[value] : std::string_view{};
}

std::string_view packet_type_member_name(u8 value) {
    static constexpr std::string_view names[] = {
        "NONE", "ERROR", "LOGIN_REQUEST", "LOGIN_REPLY", "REPLICATION", "INPUT", "DEBUG_GROUP_STATS",
        "DEBUG_QUERY_GAME_STATE", "DEBUG_GAME_STATE_SNAPSHOT", "RPC", "RPC_EVENT"};
    return pick(names, value);
}

std::string_view error_code_member_name(u8 value) {
    static constexpr std::string_view names[] = {"NONE", "MALFORMED_REQUEST"};
    return pick(names, value);
}

std::string_view login_result_member_name(u8 value) {
    static constexpr std::string_view names[] = {"NONE", "OK", "UNKNOWN_ACCOUNT", "ALREADY_LOGGED_IN",
                                                 "ALREADY_AUTHENTICATED"};
    return pick(names, value);
}

std::string_view replication_type_member_name(u8 value) {
    static constexpr std::string_view names[] = {"NONE", "UPSERT", "UPDATE", "DESTROY"};
    return pick(names, value);
}

std::string_view object_type_member_name(u8 value) {
    static constexpr std::string_view names[] = {"NONE",      "BLOCK",  "CRAFTORDER", "ENTITY",
                                                 "ITEM",      "ITEMSTACK", "ORDER",   "PLAYER",
                                                 "STOCKPILE", "TASK",   "TRANSACTION"};
    return pick(names, value);
}
