// Item stack records and spawning: new stacks made from a kind, placed nowhere or in the world
// of a tile's chunk group. Spawning takes `item_pools_mutex` (game/item/item_pool.h).
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item_stack.h"

// A new stack record, placed nowhere: id 0 takes the next counter value, any other id is kept
// and raises the counter past it.
ItemStack create_item_stack(Type kind, s64 count, item_id id, player_id owner);

// A new stack of the kind at the tile, attached to the world of the tile's chunk group (merging
// into a live stack of the same kind and owner there) and written when a database connection
// exists. INVALID_ITEM_TYPE for a class that is not an item kind and MISSING_CHUNK_GROUP when
// the tile has no chunk group, both with no id taken. Sends nothing: the caller replicates the
// stack it gets.
ItemSpawnResult spawn_item_of_kind(Type kind, world_tile tile, s64 count, player_id owner);
template <class K>
ItemSpawnResult spawn_item(world_tile tile, s64 count, player_id owner) {
    return spawn_item_of_kind(type_of<K>(), tile, count, owner);
}

ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count);
// World-owned yields.
ItemSpawnResult spawn_log(world_tile tile, s64 count);
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count);
ItemSpawnResult spawn_itembed(world_tile tile, s64 count);
// Owned by the gatherer, reaper or hunter.
ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner);
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner);
// One tool for the owner.
ItemSpawnResult spawn_axe(player_id owner, world_tile tile);
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile);
