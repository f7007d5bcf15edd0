// The work-selection, unit and craft-order commands.
#include "game/commands.h"

// The work-selection commands fill this.
void handle_rpc_craft_order(player_id, block_id, world_tile, u8, Type, s32) {}
// The work-selection commands fill this.
void handle_rpc_remove_craft_order(player_id, block_id, world_tile, craftorder_id) {}
// The work-selection commands fill this.
void handle_rpc_select_hunt_target(entity_id) {}
// The work-selection commands fill this.
void handle_rpc_select_ore(world_tile, block_id) {}
// The work-selection commands fill this.
void handle_rpc_select_tree(world_tile, block_id) {}
// The work-selection commands fill this.
void handle_rpc_spawn_brimlet(world_tile) {}
// The work-selection commands fill this.
void handle_rpc_spawn_entity(u8, world_tile) {}
