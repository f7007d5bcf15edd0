// A tree: scattered by world generation; felled by wood cutting, it leaves `material` logs.
#pragma once

#include "game/block/block.h"

struct Tree : Block {
    s64 material = 64;  // the logs it leaves when destroyed (one stack)

    Tree();
};
BRIM_REFLECT(Tree, base<Block>("block"), field("material", &Tree::material))

inline Tree::Tree() {
    block_type = type_of<Tree>();
    health = 100;
}
