/*
 * Spawns walls through the common block template with nothing added.
 */
#include "game/block/wall.h"

BlockSpawnResult spawn_wall(player_id owner, world_tile tile) { return spawn_block<Wall>(owner, tile); }
