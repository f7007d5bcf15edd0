// Item pools: the stacks of each chunk group, their guard, their lookups and their primitives.
//
// Every stack lives by value in the item pool of one chunk group (`ChunkGroup.item_pool`, the
// pool's id is the group's id) and is placed in exactly one slot of one owner: the world of a
// chunk group, an entity that carries it, a workshop, a stockpile or an exchange. The pool view
// and the owner view point at each other: `placements[i]` names the owner and slot of
// `stacks[i]`, the slot names its stack by id and by pool position, and the process-wide item
// locator table (`Tilemap.item_locators`) finds the pool and index of every pooled stack by id.
// Every structural change fixes both directions. Records move when the arrays change
// (swap-remove, reallocation, moves between pools), so other code refers to stacks by id and a
// reference from a lookup is good only until the next change to that pool or that owner's slots.
//
// Guard: the eight chunk-group threads reach one another's pools while they step (worker units
// search and reserve stacks everywhere, deliveries move stacks into another group's pool, block
// rules spawn stacks), so every pool, every item slot storage that points into a pool and the
// item locator table are guarded by `item_pools_mutex`. Every operation on stacks here and in
// the owner, query and spawn headers (game/item/item_owner.h, item_query.h, item_spawn.h)
// takes it; a caller that keeps a returned reference across further calls, or tests and then
// writes a stack, holds it for the whole sequence (it is recursive). It is never held across a
// frame barrier, so the main thread, which runs only while the group threads wait at a
// barrier, never waits for it. Lock order: `item_pools_mutex` first, then the client host's
// and the database connection's guards, never the other way round (moves and attaches send and
// write while they hold it). The stack id counter (`next_item_id`, game/id_counters.h) is
// atomic.
//
// Validation: after a structural change the slots and stacks it touched are checked against
// the pool invariants; the whole pool is checked as well only while whole-pool validation is on
// (debug builds, and tests that switch it on), so loading n stacks stays linear.
#pragma once

#include <mutex>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"

struct FormatOut;

// Guards every item pool, every item slot storage that points into a pool (world slots,
// carried stacks, workshop, stockpile and exchange slots) and the item locator table.
extern std::recursive_mutex item_pools_mutex;

// Owners print as their kind's name and key ("CHUNK_GROUP:3").
void format_arg(FormatOut& out, const ItemOwner& owner);

// ---------------------------------------------------------------------------------------------
// Validation

// Checks the pool's invariants in order and reports the first violation as one critical line
// ("[Error] [Items] item.pool invalid: ..."); false after a report.
bool validate_item_pool(chunk_group_id pool_id);
// Whether structural changes also check the whole pool: on in debug builds, off otherwise;
// tests switch it on.
void set_item_pool_whole_validation(bool on);
bool item_pool_whole_validation();

// ---------------------------------------------------------------------------------------------
// Lookups (none / not found for a missing locator, an inactive group, an index out of range or
// an id that does not match; nothing is logged)

struct ItemLocatorLookup {
    ItemLocator locator;
    bool found = false;
};
struct ItemOwnerLookup {
    ItemOwner owner;
    bool found = false;
};
struct ItemPosLookup {
    world_tile pos;
    bool found = false;
};

// The `item_pool` of the active group with the id.
ItemPool* get_item_pool(chunk_group_id id);
ItemLocatorLookup get_item_locator(item_id id);
// DESTROYED stacks included.
ItemStack* get_item_raw(item_id id);
// Live stacks only.
ItemStack* get_item(item_id id);
// The owner named by the stack's placement.
ItemOwnerLookup get_item_owner(item_id id);
// The owner slot that holds the stack, DESTROYED stacks included (get_item_slot, in
// game/item/item_slot.h, is the live-only form).
ItemSlot* get_item_slot_raw(item_id id);
ItemPosLookup get_item_pos_raw(item_id id);
ItemPosLookup get_item_pos(item_id id);  // live stacks only
// Writes the tile into the live stack's slot; sets no flag.
bool set_item_pos(item_id id, world_tile tile);
// The stack a slot points at through its back link (DESTROYED included); none for no slot, an
// empty slot or a back link that does not name the stack.
ItemStack* slot_get_stack(const ItemSlot* slot);

// The two changes of a pooled stack that the frame flush looks for: its DESTROYED bit and its
// `db_dirty` flag. Each raises the notice of the pool that holds the record, so that the flush
// walks that pool; every setting of either goes through these. Take item_pools_mutex.
void set_item_stack_destroyed(ItemStack& stack);
// True when the flag was clear.
bool mark_item_stack_db_dirty(ItemStack& stack);

// ---------------------------------------------------------------------------------------------
// Slot storage and pool primitives

// Adds the slot and answers its index; -1 without a storage. A stockpile owner's slot replaces
// the slot at the same tile, whatever it held.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot);
// A stockpile slot is cleared in place and written through its stockpile; any other owner's
// slot is swap-removed and the placement of the stack whose slot moved follows.
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index);
// Removes every stack the storage holds from its pool and leaves no slots.
void clear_item_slot_storage(ItemSlotStorage* storage);

// Copies the stack into the pool (unchanged: state and flags as given) with a new OCCUPIED slot
// made from the template's owner, pos and index; false without change for id 0, an id already
// pooled anywhere (DESTROYED included), an inactive pool or an owner without storage.
bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template);
// Swap-removes the stack at the index and drops its locator; the stack's own slot is the
// caller's to remove first.
bool item_pool_remove_at(chunk_group_id pool_id, s64 stack_index);
// Points the owner slot of the stack at the index back at it.
void update_moved_owner_slot(ItemPool* pool, s64 stack_index);
