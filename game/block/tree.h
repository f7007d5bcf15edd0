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

// A tree whose health is spent becomes DESTROYED and leaves one Log stack of `material` items,
// owned by the world owner, on its tile.
void update_block(Tree& tree, f32 dt);

// spawn_block for this kind: a building site of the owner at the tile.
[[nodiscard]] BlockSpawnResult spawn_tree(player_id owner, world_tile tile);
