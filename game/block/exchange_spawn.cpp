/*
 * Builds the Exchange spawn spec for an owner and tile, then spawns from it.
 */
#include "game/block/exchange.h"

BlockSpawnResult spawn_exchange(player_id owner, world_tile tile) {
    return spawn_block_from_spec<Exchange>(make_block_spawn_spec<Exchange>(owner, tile, 0));
}
