// An iron ore deposit: scattered by world generation; mined out, it leaves `material` iron ore.
#pragma once

#include "game/block/block.h"

struct IronOre : Block {
    s64 material = 4;  // the iron ore items it leaves when destroyed (one stack)

    IronOre();
};
BRIM_REFLECT(IronOre, base<Block>("block"), field("material", &IronOre::material))

inline IronOre::IronOre() {
    block_type = type_of<IronOre>();
    health = 100;
}

// A deposit whose health is spent becomes DESTROYED and leaves one IronOreItem stack of
// `material` items, owned by the world owner, on its tile.
void update_block(IronOre& ore, f32 dt);

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_iron_ore(player_id owner, world_tile tile);
