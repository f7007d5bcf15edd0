// The building and area commands: building sites, stockpiles, sowing, gathering and reaping.
#include "game/commands.h"

// The building commands fill this.
void handle_rpc_gather(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_reap_wheats(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_bed(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_exchange(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_stockpile(world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_wall(world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_wheats(player_id, world_tile, world_tile) {}
// The building commands fill this.
void handle_rpc_spawn_workshop(world_tile, u8) {}
