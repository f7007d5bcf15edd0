// The two RPC tables: the commands a client sends (RPC_CLIENT_ID) and the events the server sends
// back (RPC_SERVER_ID). Each is one X-macro list, and everything else about an id expands from
// its row: the enum with its member names, the dispatcher's arm and the handler's declaration
// (game/server/rpc_dispatch.cpp, game/commands.h), the event's packer, its three
// senders and its empty handler (game/server/rpc_events.h). Adding a command or an event is one
// row here and, for a command, its handler.
//
// RPC_CLIENT_ID_TABLE rows: X(NAME, id, lower name, caller, argument types in wire order...).
// `caller` is WITH_CALLER when the handler takes the caller's player id as its first parameter,
// NO_CALLER when it finds the caller in the context's `network_client`. Enum bytes travel as u8
// and reach the handler unchecked; the one class argument (CRAFT_ORDER's item, listed as `Type`)
// travels as its ITEM family byte and reaches the handler as the class (Empty for a byte outside
// 1..9).
//
// RPC_SERVER_ID_TABLE rows: X(NAME, id, lower name, payload types in wire order...). Arrays are
// spans of their records (written as the s64 count and each record by its codec); a task class
// travels as its TASK_TYPE family byte (TaskClassByte, 0 for a class outside the fourteen).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "engine/math.h"
#include "engine/reflection.h"
#include "engine/types.h"
#include "game/block/exchange.h"
#include "game/contracts.h"
#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"

// clang-format off
#define RPC_CLIENT_ID_TABLE(X)                                                                        \
    X(ACCEPT_PLAYER_CONTRACT, 1, accept_player_contract, WITH_CALLER, player_contract_id)             \
    X(ASK_ORDER, 2, ask_order, WITH_CALLER, world_tile, block_id, u8, s64, s64)                       \
    X(BID_ORDER, 3, bid_order, WITH_CALLER, world_tile, block_id, u8, s64, s64)                       \
    X(BREAK_PLAYER_CONTRACT, 4, break_player_contract, WITH_CALLER, player_contract_id)               \
    X(CANCEL_ORDER, 5, cancel_order, WITH_CALLER, world_tile, block_id, u8, u64)                      \
    X(CRAFT_ORDER, 6, craft_order, WITH_CALLER, block_id, world_tile, u8, Type, s32)                  \
    X(DEBUG_CLEAR_WORLD, 7, debug_clear_world, NO_CALLER)                                             \
    X(DEBUG_SET_WORLD_CLOCK, 8, debug_set_world_clock, NO_CALLER, f64, f64)                           \
    X(DESUBSCRIBE_FROM_EXCHANGE, 9, desubscribe_from_exchange, WITH_CALLER, world_tile, block_id)     \
    X(EXCHANGE_DEPOSIT, 10, exchange_deposit, NO_CALLER, world_tile, block_id, u8, s64)               \
    X(EXCHANGE_WITHDRAW, 11, exchange_withdraw, NO_CALLER, world_tile, block_id, u8, s64)             \
    X(GATHER, 12, gather, WITH_CALLER, world_tile, world_tile)                                        \
    X(GET_ASK_ORDERS, 13, get_ask_orders, WITH_CALLER, world_tile, block_id)                          \
    X(GET_BID_ORDERS, 14, get_bid_orders, WITH_CALLER, world_tile, block_id)                          \
    X(GET_EXCHANGE_ITEMS, 15, get_exchange_items, WITH_CALLER, world_tile, block_id)                  \
    X(GET_TRANSACTIONS, 16, get_transactions, WITH_CALLER, world_tile, block_id)                      \
    X(PROPOSE_PLAYER_CONTRACT, 17, propose_player_contract, WITH_CALLER, player_id, player_id,        \
      std::vector<PlayerContractTerm>, player_contract_id)                                            \
    X(REAP_WHEATS, 18, reap_wheats, WITH_CALLER, world_tile, world_tile)                              \
    X(REJECT_PLAYER_CONTRACT, 19, reject_player_contract, WITH_CALLER, player_contract_id)            \
    X(REMOVE_CRAFT_ORDER, 20, remove_craft_order, WITH_CALLER, block_id, world_tile, craftorder_id)   \
    X(RUN_SERVER_TEST, 21, run_server_test, NO_CALLER, std::string, u64)                              \
    X(SAVE_CAMERA_POSITION, 22, save_camera_position, NO_CALLER, vec2)                                \
    X(SELECT_HUNT_TARGET, 23, select_hunt_target, NO_CALLER, entity_id)                               \
    X(SELECT_ORE, 24, select_ore, NO_CALLER, world_tile, block_id)                                    \
    X(SELECT_TREE, 25, select_tree, NO_CALLER, world_tile, block_id)                                  \
    X(SPAWN_BED, 26, spawn_bed, NO_CALLER, world_tile)                                                \
    X(SPAWN_BRIMLET, 27, spawn_brimlet, NO_CALLER, world_tile)                                        \
    X(SPAWN_ENTITY, 28, spawn_entity, NO_CALLER, u8, world_tile)                                      \
    X(SPAWN_EXCHANGE, 29, spawn_exchange, NO_CALLER, world_tile)                                      \
    X(SPAWN_STOCKPILE, 30, spawn_stockpile, NO_CALLER, world_tile, world_tile)                        \
    X(SPAWN_WALL, 31, spawn_wall, NO_CALLER, world_tile)                                              \
    X(SPAWN_WHEATS, 32, spawn_wheats, WITH_CALLER, world_tile, world_tile)                            \
    X(SPAWN_WORKSHOP, 33, spawn_workshop, NO_CALLER, world_tile, u8)                                  \
    X(SUBSCRIBE_CHUNK, 34, subscribe_chunk, NO_CALLER, chunk_key)                                     \
    X(SUBSCRIBE_TO_EXCHANGE, 35, subscribe_to_exchange, WITH_CALLER, world_tile, block_id)            \
    X(UNSUBSCRIBE_CHUNK, 36, unsubscribe_chunk, NO_CALLER, chunk_key)

#define RPC_SERVER_ID_TABLE(X)                                                                        \
    X(ASK_ORDERS_SNAPSHOT, 1, ask_orders_snapshot, world_tile, block_id, std::span<const AskOrder>)   \
    X(BID_ORDERS_SNAPSHOT, 2, bid_orders_snapshot, world_tile, block_id, std::span<const BidOrder>)   \
    X(CAMERA_POSITION_SNAPSHOT, 3, camera_position_snapshot, vec2)                                    \
    X(CHUNK_READY, 4, chunk_ready, chunk_key, chunk_group_id, player_id)                              \
    X(CRAFT_FINISH, 5, craft_finish, block_id, world_tile)                                            \
    X(EXCHANGE_ACTION_RESULT, 6, exchange_action_result, world_tile, block_id, EXCHANGE_ACTION_RESULT) \
    X(EXCHANGE_ITEMS_SNAPSHOT, 7, exchange_items_snapshot, world_tile, block_id,                      \
      std::span<const ItemStack>, std::span<const ItemSlot>)                                          \
    X(PLAYER_CONTRACT_SNAPSHOT, 8, player_contract_snapshot, std::span<const PlayerContract>)         \
    X(PLAYER_CONTRACT_UPSERT, 9, player_contract_upsert, PlayerContract)                              \
    X(PLAYER_LOGIN, 10, player_login, player_id)                                                      \
    X(PLAYER_LOGOUT, 11, player_logout, player_id)                                                    \
    X(SPAWN_ITEM_IN_WORKSHOP, 12, spawn_item_in_workshop, world_tile, u64, ItemStack, ItemSlot)       \
    X(TASK_ASSIGNMENT, 13, task_assignment, TaskClassByte, entity_id, task_id)                        \
    X(TEST_EVENT, 14, test_event, u64, TEST_EVENT_KIND, std::string, s32, s32)                        \
    X(TRANSACTIONS_SNAPSHOT, 15, transactions_snapshot, world_tile, block_id, std::span<const Transaction>) \
    X(TRANSFER_ITEM_TO_WORKSHOP, 16, transfer_item_to_workshop, u64, world_tile, u64)                 \
    X(WORLD_CLOCK_SNAPSHOT, 17, world_clock_snapshot, f64, f64)
// clang-format on

// The kind of a TEST_EVENT: one harness line, or the end of a run with its counts.
#define TEST_EVENT_KIND_LIST(X) X(LOG, 0) X(DONE, 1)
BRIM_ENUM(TEST_EVENT_KIND, u8, false, TEST_EVENT_KIND_LIST)

// A class on the wire as its family byte. It converts from the class, so that a caller passes
// the `Type` it holds.
template <ClassFamily F>
struct FamilyClassByte {
    Type type;
    FamilyClassByte(Type t) : type(t) {}
};
using TaskClassByte = FamilyClassByte<ClassFamily::TASK>;

// The two id enums with their member names, NONE 0 first.
#define RPC_ID_ENUM_MEMBER_(NAME, value, ...) NAME = value,
#define RPC_ID_ENUM_ENTRY_(NAME, value, ...) EnumEntry<E_>{#NAME, E_::NAME},
#define RPC_ID_ENUM_(Name, TABLE)                                                  \
    enum class Name : u16 { NONE = 0, TABLE(RPC_ID_ENUM_MEMBER_) };                 \
    template <>                                                                    \
    struct EnumInfo<Name> {                                                        \
        using E_ = Name;                                                           \
        static constexpr std::string_view name = #Name;                            \
        static constexpr bool flags = false;                                       \
        static constexpr EnumEntry<Name> entries[] = {EnumEntry<Name>{"NONE", Name::NONE}, \
                                                      TABLE(RPC_ID_ENUM_ENTRY_)};  \
    };

RPC_ID_ENUM_(RPC_CLIENT_ID, RPC_CLIENT_ID_TABLE)
RPC_ID_ENUM_(RPC_SERVER_ID, RPC_SERVER_ID_TABLE)

#define RPC_ID_COUNT_(NAME, ...) +1
// The highest id of each table; ids run from 1 without gaps.
inline constexpr u16 RPC_CLIENT_ID_LAST = 0 RPC_CLIENT_ID_TABLE(RPC_ID_COUNT_);
inline constexpr u16 RPC_SERVER_ID_LAST = 0 RPC_SERVER_ID_TABLE(RPC_ID_COUNT_);
#undef RPC_ID_COUNT_

// A handler's parameters: the caller's id first where the row says WITH_CALLER.
#define RPC_HANDLER_PARAMS_WITH_CALLER(...) player_id __VA_OPT__(, ) __VA_ARGS__
#define RPC_HANDLER_PARAMS_NO_CALLER(...) __VA_ARGS__
#define RPC_CALLER_FLAG_WITH_CALLER true
#define RPC_CALLER_FLAG_NO_CALLER false

// The argument types of a row as one type list.
template <class... A>
struct RpcArgs {};
