/*
 * Forwards bed placement to the shared spawn template, which links only because block.cpp
 * instantiates it for Bed.
 */
#include "game/block/bed.h"

BlockSpawnResult spawn_bed(player_id owner, world_tile tile) { return spawn_block<Bed>(owner, tile); }
