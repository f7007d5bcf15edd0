/*
 * Supplies what is specific to iron ore to the shared block code: the update hands
 * fell_block_with_yield the deposit's `material` count with a yield naming the item type, its
 * spawner and the log texts, and spawning forwards to spawn_block.
 */
#include "game/block/ore.h"

#include "game/block/block_felling.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_spawn.h"

// Nothing waits for iron ore, so no haul task is woken.
void update_block(IronOre& ore, f32) {
    static const FellingYield yield{
        type_of<IronOreItem>(),
        spawn_iron_ore_item,
        false,
        "item.spawn_from_ore ore=% pos=% material=% stack=% count=% owner=% slot_pos=% replicated=%",
        "item.spawn_from_ore replication failed ore=% pos=% stack=%",
        "item.spawn_from_ore failed ore=% pos=% material=% error=%",
    };
    fell_block_with_yield(ore, ore.material, yield);
}

BlockSpawnResult spawn_iron_ore(player_id owner, world_tile tile) { return spawn_block<IronOre>(owner, tile); }
