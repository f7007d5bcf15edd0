// A door: only the generic spawn road can make one.
#pragma once

#include "game/block/block.h"

struct Door : Block {
    Door();
};
BRIM_REFLECT(Door, base<Block>("block"))

inline Door::Door() { block_type = type_of<Door>(); }

// A door has no per-step rule.
inline void update_block(Door&, f32) {}

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_door(player_id owner, world_tile tile);
