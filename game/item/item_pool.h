// Item pools, owners, moves, queries, tools and spawning.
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
// item locator table are guarded by `item_pools_mutex`. Every operation below takes it; a
// caller that keeps a returned reference across further calls, or tests and then writes a
// stack, holds it for the whole sequence (it is recursive). It is never held across a frame
// barrier, so the main thread, which runs only while the group threads wait at a barrier,
// never waits for it. Lock order: `item_pools_mutex` first, then the client host's and the
// database connection's guards, never the other way round (moves and attaches send and write
// while they hold it). The stack id counter (`next_item_id`, game/chunk.h) is atomic.
//
// Validation: after a structural change the slots and stacks it touched are checked against
// the pool invariants; the whole pool is checked as well only while whole-pool validation is on
// (debug builds, and tests that switch it on), so loading n stacks stays linear.
#pragma once

#include <mutex>
#include <vector>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"

struct ChunkGroup;
struct FormatOut;

// The stacks of one chunk group; `placements[i]` belongs to `stacks[i]`.
struct ItemPool {
    std::vector<ItemStack> stacks;
    std::vector<ItemPlacement> placements;
};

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
// The same checks for one stack index of the pool (its locator, owner storage and back link).
bool validate_item_pool_stack(chunk_group_id pool_id, s64 stack_index);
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
struct ItemPoolIdLookup {
    chunk_group_id id;
    bool found = false;
};

// The `item_pool` of the active group with the id.
ItemPool* get_item_pool(chunk_group_id id);
ItemLocatorLookup get_item_locator(item_id id);
// DESTROYED stacks included.
ItemStack* get_item_raw(item_id id);
// Live stacks only; the two names are one operation.
ItemStack* get_item(item_id id);
ItemStack* get_item_stack(item_id id);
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

// ---------------------------------------------------------------------------------------------
// Owners and moves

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

// ---------------------------------------------------------------------------------------------
// Queries and tools

// The owner-kind mask of the amount queries selects kind k by the bit 1 << k.
constexpr u8 owner_kind_bit(OWNER_KIND kind) { return u8(1u << u8(kind)); }
inline constexpr u8 OWNER_MASK_WORLD_AND_STOCKPILE = 18;

// The reservation filter of the amount queries (any other value counts every stack).
inline constexpr u8 ITEM_FILTER_ALL = 0;
inline constexpr u8 ITEM_FILTER_UNRESERVED = 1;
inline constexpr u8 ITEM_FILTER_RESERVED = 2;

// Candidates of the two stack searches.
struct ItemKey {
    item_id id;
    f32 distance = 0;
};
struct ToolKey {
    item_id id;
    f32 work_rate_multiplier = 0;
    f32 distance = 0;
};

struct ItemSearchResult {
    item_id id;
    bool found = false;
};

struct AvailableLogs {
    s64 unreserved = 0;
    s64 reserved = 0;
};

// The first of the object's first min(capability_count, 4) capabilities for the action with at
// least the minimum power; none for no object or the action NONE.
const ToolCapability* tool_capability(const Item* item_class_default, TOOL_ACTION action, s32 minimum_power);
// tool_capability on the kind's class default object.
const ToolCapability* item_tool_capability(Type kind, TOOL_ACTION action, s32 minimum_power);
bool item_is_tool(Type kind);
// 1.0 without a matching capability; its multiplier, raised to 1.0, with one.
f32 tool_work_rate_multiplier(Type kind, TOOL_ACTION action, s32 minimum_power);

// The nearest world stack of the kind with at least the minimum count that is neither
// DESTROYED nor RESERVED and is owned by `owner` or by the world owner (0); it is reserved
// (RESERVED bit and dirty) before it is answered.
ItemSearchResult find_best_stack(Type kind, player_id owner, world_tile from, s64 minimum_count);
ItemSearchResult find_best_item(Type kind, player_id owner, world_tile from, s64 minimum_count);
ItemSearchResult find_best_log(player_id owner, world_tile from);
// The world tool with the highest multiplier for the action (then the nearest) owned by
// `owner` or by the world owner, neither DESTROYED nor RESERVED, with at least the minimum
// power; reserved before it is answered.
ItemSearchResult find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile from, s32 minimum_power);
// -1, 0 or 1: nearer first; higher multiplier first, then nearer.
int compare_itemkeys(const ItemKey& a, const ItemKey& b);
int compare_toolkeys(const ToolKey& a, const ToolKey& b);

s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_by_owner, Type kind, u8 owner_kind_mask,
                        u8 reservation_filter);
s64 item_amount(player_id owner, Type kind, u8 owner_kind_mask, u8 reservation_filter);
s64 item_amount_all_owners(Type kind, u8 owner_kind_mask, u8 reservation_filter);
// The Log amounts of all players lying in the world and in stockpiles.
AvailableLogs get_available_logs();

// The count of the live stacks of the kind in the storage (RESERVED ones included).
s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, Type kind);
// Uses up to `amount` items of the kind, slot by slot: a stack used up whole gets DESTROYED
// (its count stays), a stack used in part loses the amount; answers the amount consumed.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, Type kind, s64 amount);

// ---------------------------------------------------------------------------------------------
// Stack records and spawning

// A new stack record, placed nowhere: id 0 takes the next counter value, any other id is kept
// and raises the counter past it.
ItemStack create_item_stack(Type kind, s64 count, item_id id, player_id owner);
ItemStack create_detached_item_by_type(Type kind, s64 count, item_id id, player_id owner);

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
