// The client packet header enums: every client packet begins with a PACKET_TYPE byte.
// Game enums are scoped (PACKET_TYPE::RPC) so that member names stay as documented.
#pragma once

#include <string_view>

#include "engine/types.h"

enum class PACKET_TYPE : u8 {
    NONE = 0,
    ERROR = 1,
    LOGIN_REQUEST = 2,
    LOGIN_REPLY = 3,
    REPLICATION = 4,
    INPUT = 5,
    DEBUG_GROUP_STATS = 6,
    DEBUG_QUERY_GAME_STATE = 7,
    DEBUG_GAME_STATE_SNAPSHOT = 8,
    RPC = 9,
    RPC_EVENT = 10,
};

enum class ERROR_CODE : u8 { NONE = 0, MALFORMED_REQUEST = 1 };

enum class LOGIN_RESULT : u8 {
    NONE = 0,
    OK = 1,
    UNKNOWN_ACCOUNT = 2,
    ALREADY_LOGGED_IN = 3,
    ALREADY_AUTHENTICATED = 4,
};

enum class REPLICATION_TYPE : u8 {
    NONE = 0,
    UPSERT = 1,
    UPDATE = 2,
    DESTROY = 3,
};

// The base records; the wire carries the value as one byte.
enum class OBJECT_TYPE : u8 {
    NONE = 0,
    BLOCK = 1,
    CRAFTORDER = 2,
    ENTITY = 3,
    ITEM = 4,
    ITEMSTACK = 5,
    ORDER = 6,
    PLAYER = 7,
    STOCKPILE = 8,
    TASK = 9,
    TRANSACTION = 10,
};

// Member names ("LOGIN_REQUEST"); empty for a value that names no member.
std::string_view packet_type_member_name(u8 value);
std::string_view error_code_member_name(u8 value);
std::string_view login_result_member_name(u8 value);
std::string_view replication_type_member_name(u8 value);
std::string_view object_type_member_name(u8 value);
