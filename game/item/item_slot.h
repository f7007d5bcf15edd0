// Item slots: an owner's reference to one stack, at the tile where the stack lies.
//
// Each owner keeps its slots in one ItemSlotStorage: a chunk group's world slots, an entity's
// carried stacks, a workshop's stock, a stockpile's grid (one slot per tile, cleared in place)
// and an exchange's assets. A slot points to its stack by id and by pool position; the pool
// points back through its placements.
#pragma once

#include <vector>

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item_stack.h"

#define ITEM_SLOT_STATE_LIST(X) X(NONE, 1) X(RESERVED, 2) X(OCCUPIED, 4)
BRIM_ENUM(ITEM_SLOT_STATE, u8, true, ITEM_SLOT_STATE_LIST)
BRIM_FLAG_OPERATORS(ITEM_SLOT_STATE)

// A fresh slot is all zero but pool_index, which is -1.
struct ItemSlot {
    ItemOwner owner;
    world_tile pos;  // where the stack lies (for a carried stack, the carrier's tile)
    s64 index = 0;   // the slot's number: a stockpile slot's grid index, 0 for attached slots
    item_id stack_id;  // 0: empty slot
    ITEM_SLOT_STATE state{};
    chunk_group_id pool_id;  // back link: the chunk group whose pool holds the stack
    s64 pool_index = -1;     // back link: the stack's index in that pool; -1 none
};
BRIM_REFLECT(ItemSlot, field("owner", &ItemSlot::owner), field("pos", &ItemSlot::pos), field("index", &ItemSlot::index),
             field("stack_id", &ItemSlot::stack_id), field("state", &ItemSlot::state),
             field("pool_id", &ItemSlot::pool_id, NoNetworking | JsonIgnore),
             field("pool_index", &ItemSlot::pool_index, NoNetworking | JsonIgnore))

struct ItemSlotStorage {
    std::vector<ItemSlot> slots;
    // Raised by every add and removal of a slot (not by a stack's own changes), so that an
    // index over the slot positions can tell that it is stale. Never travels.
    u64 generation = 0;
};
BRIM_REFLECT(ItemSlotStorage, field("slots", &ItemSlotStorage::slots))

// The owner slot that holds a live stack, or null when the stack is missing or DESTROYED.
ItemSlot* get_item_slot(item_id id);
