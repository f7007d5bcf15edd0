// The handlers of the client commands, one per RPC_CLIENT_ID row, declared from the table:
// `handle_rpc_<name>([caller player_id,] arguments in wire order)`. The dispatcher
// (game/server/rpc_dispatch.cpp) calls them on the main thread for a logged-in caller only,
// inside a context copy whose `network_client` is the caller and whose `network_rpc_call_id` is
// the call's id; events they pack repeat that id. Strings and arrays are handed over by value
// (the dispatcher moves them in).
//
// Where they live: the world's commands under game/ (`commands_building.cpp`, `commands_work.cpp`,
// `contracts.cpp`, `commands_exchange.cpp`), reaching the server through the outbox; the chunk
// subscriptions, the login's camera and the debug commands in game/server/.
#pragma once

#include "game/rpc_table.h"

#define RPC_HANDLER_DECLARATION_(NAME, value, lower, caller, ...) \
    void handle_rpc_##lower(RPC_HANDLER_PARAMS_##caller(__VA_ARGS__));
RPC_CLIENT_ID_TABLE(RPC_HANDLER_DECLARATION_)
#undef RPC_HANDLER_DECLARATION_
