// A wheat field: placed unsown by a player; sown, it grows until it can be reaped.
#pragma once

#include "game/block/block.h"

// NONE: placed, not sown; GROWN: ripe, can be reaped.
#define WHEAT_STATE_LIST(X) X(NONE, 0) X(IDLE, 1) X(GROWING, 2) X(GROWN, 3)
BRIM_ENUM(WHEAT_STATE, u8, false, WHEAT_STATE_LIST)

struct Wheat : Block {
    WHEAT_STATE wheatstate = WHEAT_STATE::NONE;
    f32 growthprogress = 0;  // 0 to 1

    Wheat();
};
BRIM_REFLECT(Wheat, base<Block>("block"), field("wheatstate", &Wheat::wheatstate),
             field("growthprogress", &Wheat::growthprogress))

inline Wheat::Wheat() { block_type = type_of<Wheat>(); }

// A GROWING field grows by dt x 0.1 per step until GROWN, then is written to the database.
void update_block(Wheat& wheat, f32 dt);

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_wheat(player_id owner, world_tile tile);
