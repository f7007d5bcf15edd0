/*
 * Makes doors through the generic block spawn, adding no further checks.
 */
#include "game/block/door.h"

BlockSpawnResult spawn_door(player_id owner, world_tile tile) { return spawn_block<Door>(owner, tile); }
