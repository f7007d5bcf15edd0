#include "engine/protocol.h"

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
