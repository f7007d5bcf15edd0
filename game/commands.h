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

// ---------------------------------------------------------------------------------------------
// Shared by the commands

// The tiles of the inclusive rectangle of the two corners, (|a.x - b.x| + 1) * (|a.y - b.y| + 1)
// in unsigned arithmetic: exact below 2^64 tiles (wrapping, never undefined, beyond). The area
// rule counts only corners of one chunk.
u64 area_tile_count(world_tile a, world_tile b);
// The area rule of the stockpile, sowing, gathering and reaping commands: both corners in the
// same chunk (the XOR of each axis below 32 as unsigned values, so corners on either side of zero
// never pass) and at most 1024 tiles.
bool area_command_allowed(world_tile a, world_tile b);

struct PlayerSpawnTile {
    world_tile tile;
    bool ok = false;
};
// The first traversable tile of a READY chunk in square rings of radius 0 to 32 around the
// player's spawn tile (each ring row by row, ascending); not ok, with the spawn tile itself,
// when there is none.
PlayerSpawnTile find_player_spawn_tile(player_id player);
// The request's caller spawns an entity of the kind (COW, BRIMLET or PIG; any other byte fails
// the spawn) owned by itself at the centre of the tile, which must be traversable in a READY
// chunk; every step is logged. A new worker unit looks for work at once.
void spawn_entity_from_client_command(u8 kind, world_tile tile);
