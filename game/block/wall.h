// A wall: placed by a player as a building site.
#pragma once

#include "game/block/block.h"

struct Wall : Block {
    Wall();
};
BRIM_REFLECT(Wall, base<Block>("block"))

inline Wall::Wall() { block_type = type_of<Wall>(); }

// A wall has no per-step rule.
inline void update_block(Wall&, f32) {}
