// A bed: placed by a player as a building site.
#pragma once

#include "game/block/block.h"

struct Bed : Block {
    Bed();
};
BRIM_REFLECT(Bed, base<Block>("block"))

inline Bed::Bed() { block_type = type_of<Bed>(); }

// A bed has no per-step rule.
inline void update_block(Bed&, f32) {}

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_bed(player_id owner, world_tile tile);
