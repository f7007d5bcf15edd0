// Item owners and moves: where a stack is placed, and how it goes from one owner, tile or pool
// to another. Every operation takes `item_pools_mutex` (game/item/item_pool.h), whose rules
// hold here: a reference kept across calls needs the guard held for the whole sequence.
#pragma once

#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"

struct ChunkGroup;

struct ItemPoolIdLookup {
    chunk_group_id id;
    bool found = false;
};

// The slot storage of the owner; none for NONE, an unknown kind or a missing owner.
ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner);

// The chunk group whose pool holds the owner's stacks (for a stockpile: the group of the tile).
ItemPoolIdLookup item_pool_id_for_owner(ItemOwner owner, world_tile tile);

// Where a moved stack lies afterwards: where it lies now, or at a given tile. Every tile,
// (0, 0) included, is a real tile.
struct ItemMoveTile {
    bool keep_current = true;
    world_tile tile;
};
inline ItemMoveTile item_move_keep_tile() { return {true, world_tile{}}; }
inline ItemMoveTile item_move_to_tile(world_tile tile) { return {false, tile}; }

// Places the stack with the owner. A world owner first offers it to a live stack of the same
// kind and the same owning player on the same tile, which absorbs the count (the incoming
// record then takes the absorbing stack's id); otherwise the stack is added with a new slot.
bool attach_item_stack(ItemStack& stack, ItemOwner owner, world_tile tile, s64 slot_number);
// INVALID_ID for id 0; STORAGE_INSERT_FAILED when the attach or (with persist and a database
// connection) the write fails; the id under which the items now exist on success.
ItemSpawnResult attach_item_to_owner(ItemOwner owner, ItemStack stack, world_tile tile, bool persist);
// MISSING_CHUNK_GROUP without a group; otherwise attach_item_to_owner to the group's world.
ItemSpawnResult attach_item_to_group(ChunkGroup* group, ItemStack stack, world_tile tile, bool persist);
// Moves the stack to another owner or tile, within its pool or into the new owner's pool;
// every check comes before the first change. Never merges; sends and writes nothing.
bool move_item_between_owners(item_id id, ItemOwner new_owner, ItemMoveTile where);
// Sends the live stack's destruction from its old place, moves it, and with replicate_again
// sends it as new from its new place.
bool transfer_item_between_owners(item_id id, ItemOwner new_owner, ItemMoveTile where, bool replicate_again);
// Puts a carried stack on the ground under its carrier (or at the fallback tile when the
// carrier is gone), clearing its RESERVED bit.
bool drop_entity_item_to_world(item_id id, world_tile fallback_tile);
// Removes the stack's slot and the stack; logs, sends and writes nothing.
bool remove_item_from_owner(item_id id);
bool remove_item_from_group(const ItemStack* stack);
// Hands every world stack whose tile now lies in another group's chunk to that group.
void migrate_items_out(ChunkGroup* group);
// Moves the stack into another group's pool, owner and slot unchanged (a carrier changed group).
bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool_id);
