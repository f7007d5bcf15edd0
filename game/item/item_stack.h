// Item stacks and their owners.
//
// Every item in the world is part of a stack: a count of items of one kind with an owning
// player, held by value in the item pool of one chunk group and placed in exactly one slot of
// one owner (the world of a chunk group, an entity that carries it, a workshop, a stockpile or
// an exchange). Other code refers to a stack by its id; the item locator table finds the pool
// and index that hold it.
//
// This header needs no world coordinates (the tile map includes it); the slots, which carry a
// tile, are in game/item/item_slot.h.
#pragma once

#include <vector>

#include "engine/reflection.h"
#include "game/object.h"

// Which kind of owner holds a stack; the key names the owner within its kind.
#define OWNER_KIND_LIST(X) X(NONE, 0) X(CHUNK_GROUP, 1) X(WORKSHOP, 2) X(ENTITY, 3) X(STOCKPILE, 4) X(EXCHANGE, 5)
BRIM_ENUM(OWNER_KIND, u8, false, OWNER_KIND_LIST)

// An owner: two owners are the same when kind and key are equal. Keys: the chunk group's id,
// the workshop's block id, the carrier's entity id, the stockpile's id, the exchange's block id.
struct ItemOwner {
    OWNER_KIND kind = OWNER_KIND::NONE;
    u64 key = 0;

    constexpr bool operator==(const ItemOwner&) const = default;
};
BRIM_REFLECT(ItemOwner, field("kind", &ItemOwner::kind), field("key", &ItemOwner::key))

constexpr ItemOwner make_chunk_group_owner(u64 key) { return {OWNER_KIND::CHUNK_GROUP, key}; }
constexpr ItemOwner make_workshop_owner(u64 key) { return {OWNER_KIND::WORKSHOP, key}; }
constexpr ItemOwner make_entity_owner(u64 key) { return {OWNER_KIND::ENTITY, key}; }
constexpr ItemOwner make_stockpile_owner(u64 key) { return {OWNER_KIND::STOCKPILE, key}; }
constexpr ItemOwner make_exchange_owner(u64 key) { return {OWNER_KIND::EXCHANGE, key}; }

// The location bit by which the item amount queries select owners. It is not 1 << kind:
// WORKSHOP has 8 and ENTITY 4; NONE and values outside the enum have 1.
constexpr u8 item_location(const ItemOwner& owner) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP:
            return 2;
        case OWNER_KIND::WORKSHOP:
            return 8;
        case OWNER_KIND::ENTITY:
            return 4;
        case OWNER_KIND::STOCKPILE:
            return 16;
        case OWNER_KIND::EXCHANGE:
            return 32;
        default:
            return 1;
    }
}

// A stack is live while DESTROYED is clear; RESERVED marks a stack claimed by a task or held in
// escrow by an exchange.
#define ITEM_STATE_LIST(X) X(NONE, 0) X(DESTROYED, 1) X(RESERVED, 2) X(DESTROYED_AND_RESERVED, 3)
BRIM_ENUM(ITEM_STATE, u8, true, ITEM_STATE_LIST)
BRIM_FLAG_OPERATORS(ITEM_STATE)

// One stack of items. A fresh record is all zero but its class.
struct ItemStack : Object {
    item_id id;          // 0 means no stack and is never stored in a pool
    player_id owner_id;  // 0 is the world owner
    Type item_type;      // the item kind
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
    bool dirty = false;     // must be replicated
    bool db_dirty = false;  // needs a database write
    bool db_saved = false;  // a database row exists

    ItemStack();
};
BRIM_REFLECT(ItemStack, base<Object>("object"), field("id", &ItemStack::id), field("owner_id", &ItemStack::owner_id),
             type_field("item_type", &ItemStack::item_type, ClassFamily::ITEM, JsonIgnore),
             field("count", &ItemStack::count), field("state", &ItemStack::state),
             field("dirty", &ItemStack::dirty, NoNetworking | JsonIgnore),
             field("db_dirty", &ItemStack::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &ItemStack::db_saved, NoNetworking | JsonIgnore))

inline ItemStack::ItemStack() { object_type = type_of<ItemStack>(); }

// Sets id, item_type, count and owner_id; the other members keep their values.
inline void init_stack(ItemStack& stack, item_id id, Type item_type, s64 count, player_id owner) {
    stack.id = id;
    stack.item_type = item_type;
    stack.count = count;
    stack.owner_id = owner;
}

// Where a stack lives: the chunk group whose pool holds it and its index in that pool.
struct ItemLocator {
    chunk_group_id pool_id;
    s64 stack_index = 0;
};

// The owner slot of the stack at the same index of a pool.
struct ItemPlacement {
    ItemOwner owner;
    s64 slot_index = 0;
};

// The stacks of one chunk group; `placements[i]` belongs to `stacks[i]`. Its operations and
// their guard are in game/item/item_pool.h.
struct ItemPool {
    std::vector<ItemStack> stacks;
    std::vector<ItemPlacement> placements;
    // Raised by every stack that enters the pool and by the two setters of game/item/item_pool.h;
    // the frame flush walks only pools whose notice is up (game/object_storage.h).
    u8 notices = 0;
};

#define ITEM_SPAWN_ERROR_LIST(X) \
    X(NONE, 0) X(INVALID_ITEM_TYPE, 1) X(INVALID_ID, 2) X(MISSING_CHUNK_GROUP, 3) X(STORAGE_INSERT_FAILED, 4)
BRIM_ENUM(ItemSpawnError, u8, false, ITEM_SPAWN_ERROR_LIST)

// The result of attaching and of spawning: on success the id under which the items now exist.
struct ItemSpawnResult {
    bool ok = false;
    item_id id;
    ItemSpawnError error = ItemSpawnError::NONE;
};

constexpr ItemSpawnResult item_spawn_ok(item_id id) { return {true, id, ItemSpawnError::NONE}; }
constexpr ItemSpawnResult item_spawn_error(ItemSpawnError error) { return {false, 0, error}; }
