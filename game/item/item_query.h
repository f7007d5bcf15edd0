// Item queries and tools: the stack searches that reserve what they find, the amount queries,
// an owner's stock, and the tool capabilities of item kinds. Every operation that reads or
// changes stacks takes `item_pools_mutex` (game/item/item_pool.h).
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/item/item.h"
#include "game/item/item_slot.h"
#include "game/item/item_stack.h"

// The owner-kind mask of the amount queries selects kind k by the bit 1 << k.
constexpr u8 owner_kind_bit(OWNER_KIND kind) { return u8(1u << u8(kind)); }
inline constexpr u8 OWNER_MASK_WORLD_AND_STOCKPILE =
    owner_kind_bit(OWNER_KIND::CHUNK_GROUP) | owner_kind_bit(OWNER_KIND::STOCKPILE);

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
