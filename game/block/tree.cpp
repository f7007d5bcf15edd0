/*
 * Hands each tree, with its `material` and a fixed description of the yield, to the shared felling
 * routine, and spawns trees through the common block template.
 */
#include "game/block/tree.h"

#include "game/block/block_felling.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"

void update_block(Tree& tree, f32) {
    // Static, so one description is built and shared by all trees.
    static const FellingYield yield{
        type_of<Log>(),
        spawn_log,
        true,
        "item.spawn_from_tree tree=% pos=% material=% stack=% count=% owner=% slot_pos=% replicated=%",
        "item.spawn_from_tree replication failed tree=% pos=% stack=%",
        "item.spawn_from_tree failed tree=% pos=% material=% error=%",
    };
    fell_block_with_yield(tree, tree.material, yield);
}

BlockSpawnResult spawn_tree(player_id owner, world_tile tile) { return spawn_block<Tree>(owner, tile); }
