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

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_wall(player_id owner, world_tile tile);
