// The client packet header enums: every client packet begins with a PACKET_TYPE byte.
#pragma once

#include <string_view>

#include "engine/types.h"

enum PACKET_TYPE : u8 {
    PACKET_TYPE_NONE = 0,
    PACKET_TYPE_ERROR = 1,
    PACKET_TYPE_LOGIN_REQUEST = 2,
    PACKET_TYPE_LOGIN_REPLY = 3,
    PACKET_TYPE_REPLICATION = 4,
    PACKET_TYPE_INPUT = 5,
    PACKET_TYPE_DEBUG_GROUP_STATS = 6,
    PACKET_TYPE_DEBUG_QUERY_GAME_STATE = 7,
    PACKET_TYPE_DEBUG_GAME_STATE_SNAPSHOT = 8,
    PACKET_TYPE_RPC = 9,
    PACKET_TYPE_RPC_EVENT = 10,
};

enum ERROR_CODE : u8 { ERROR_CODE_NONE = 0, ERROR_CODE_MALFORMED_REQUEST = 1 };

enum LOGIN_RESULT : u8 {
    LOGIN_RESULT_NONE = 0,
    LOGIN_RESULT_OK = 1,
    LOGIN_RESULT_UNKNOWN_ACCOUNT = 2,
    LOGIN_RESULT_ALREADY_LOGGED_IN = 3,
    LOGIN_RESULT_ALREADY_AUTHENTICATED = 4,
};

enum REPLICATION_TYPE : u8 {
    REPLICATION_TYPE_NONE = 0,
    REPLICATION_TYPE_UPSERT = 1,
    REPLICATION_TYPE_UPDATE = 2,
    REPLICATION_TYPE_DESTROY = 3,
};

// The base records; the wire carries the value as one byte.
enum OBJECT_TYPE : u8 {
    OBJECT_TYPE_NONE = 0,
    OBJECT_TYPE_BLOCK = 1,
    OBJECT_TYPE_CRAFTORDER = 2,
    OBJECT_TYPE_ENTITY = 3,
    OBJECT_TYPE_ITEM = 4,
    OBJECT_TYPE_ITEMSTACK = 5,
    OBJECT_TYPE_ORDER = 6,
    OBJECT_TYPE_PLAYER = 7,
    OBJECT_TYPE_STOCKPILE = 8,
    OBJECT_TYPE_TASK = 9,
    OBJECT_TYPE_TRANSACTION = 10,
};

// Member names ("LOGIN_REQUEST"); empty for a value that names no member.
std::string_view packet_type_member_name(u8 value);
std::string_view error_code_member_name(u8 value);
std::string_view login_result_member_name(u8 value);
std::string_view replication_type_member_name(u8 value);
std::string_view object_type_member_name(u8 value);
