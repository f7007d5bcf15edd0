// The handlers of the client commands, one per RPC_CLIENT_ID row, declared from the table:
// `handle_rpc_<name>([caller player_id,] arguments in wire order)`. The dispatcher calls them on
// the main thread for a logged-in caller only, inside a context copy whose `network_client` is
// the caller and whose `network_rpc_call_id` is the call's id; events they pack repeat that id.
// Strings and arrays are handed over by value (the dispatcher moves them in).
#pragma once

#include "game/server/rpc_table.h"

struct Player;

#define RPC_HANDLER_DECLARATION_(NAME, value, lower, caller, ...) \
    void handle_rpc_##lower(RPC_HANDLER_PARAMS_##caller(__VA_ARGS__));
RPC_CLIENT_ID_TABLE(RPC_HANDLER_DECLARATION_)
#undef RPC_HANDLER_DECLARATION_

// EXCHANGE_ACTION_RESULT to the player's peer under the context's call id; nothing without a
// player or a peer.
void send_exchange_action_result(const Player* player, world_tile tile, block_id exchange,
                                 EXCHANGE_ACTION_RESULT result);
