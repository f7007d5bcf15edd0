// A bush: scattered by world generation; grows berries that worker units gather.
#pragma once

#include "game/block/block.h"

// IDLE: picked, about to regrow; GROWN: ripe, can be gathered.
#define BUSH_STATE_LIST(X) X(NONE, 0) X(IDLE, 1) X(GROWING, 2) X(GROWN, 3)
BRIM_ENUM(BUSH_STATE, u8, false, BUSH_STATE_LIST)

struct Bush : Block {
    BUSH_STATE bushstate = BUSH_STATE::GROWING;
    f32 growthprogress = 0;  // 0 to 1
    s64 material = 64;

    Bush();
};
BRIM_REFLECT(Bush, base<Block>("block"), field("bushstate", &Bush::bushstate),
             field("growthprogress", &Bush::growthprogress), field("material", &Bush::material))

inline Bush::Bush() {
    block_type = type_of<Bush>();
    health = 100;
}

// A GROWING bush grows by dt x 0.1 per step until GROWN; a picked (IDLE) one starts again from 0.
void update_block(Bush& bush, f32 dt);

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_bush(player_id owner, world_tile tile);
