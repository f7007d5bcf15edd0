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
