// Item queries and tools: the tool capabilities of the item kinds, the two stack searches that
// reserve what they find, the amount queries and the counting and using up of an owner's stock.
#include "game/item/item_query.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "game/cdo.h"
#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/item/log.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool is_live(const ItemStack& stack) { return !has_flag(stack.state, ITEM_STATE::DESTROYED); }
bool is_reserved(const ItemStack& stack) { return has_flag(stack.state, ITEM_STATE::RESERVED); }

// The owners whose stacks a unit of `owner` may take: its own player's and the world's.
bool may_take(const ItemStack& stack, player_id owner) { return stack.owner_id == owner || stack.owner_id == 0; }

// The distance between the corner points of two tiles in world units.
f32 item_distance(world_tile from, world_tile to) {
    f32 dx = f32(to.x) * 32.0f - f32(from.x) * 32.0f;
    f32 dy = f32(to.y) * 32.0f - f32(from.y) * 32.0f;
    f32 sum = dx * dx + dy * dy;
    return f32(std::sqrt(f64(sum)));
}

int sign_of(f32 d) {
    if (d < 0) return -1;
    if (d > 0) return 1;
    return 0;  // equal, or not a number
}

bool passes_reservation_filter(const ItemStack& stack, u8 filter) {
    switch (filter) {
        case ITEM_FILTER_UNRESERVED:
            return !is_reserved(stack);
        case ITEM_FILTER_RESERVED:
            return is_reserved(stack);
        default:
            return true;
    }
}

bool owner_kind_selected(OWNER_KIND kind, u8 mask) { return u8(kind) < 8 && (mask & owner_kind_bit(kind)) != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tools

const ToolCapability* tool_capability(const Item* item_class_default, TOOL_ACTION action, s32 minimum_power) {
    if (!item_class_default || action == TOOL_ACTION::NONE) return nullptr;
    const ToolDefinition& tool = item_class_default->tool;
    size_t count = std::min<size_t>(tool.capability_count, TOOL_CAPABILITY_SLOTS);
    for (size_t i = 0; i < count; ++i) {
        const ToolCapability& capability = tool.capabilities[i];
        if (capability.action == action && capability.power >= minimum_power) return &capability;
    }
    return nullptr;
}

const ToolCapability* item_tool_capability(Type kind, TOOL_ACTION action, s32 minimum_power) {
    return tool_capability(item_cdo(kind), action, minimum_power);
}

bool item_is_tool(Type kind) {
    const Item* cdo = item_cdo(kind);
    if (!cdo) return false;
    size_t count = std::min<size_t>(cdo->tool.capability_count, TOOL_CAPABILITY_SLOTS);
    for (size_t i = 0; i < count; ++i)
        if (cdo->tool.capabilities[i].action != TOOL_ACTION::NONE) return true;
    return false;
}

f32 tool_work_rate_multiplier(Type kind, TOOL_ACTION action, s32 minimum_power) {
    const ToolCapability* capability = item_tool_capability(kind, action, minimum_power);
    if (!capability) return 1.0f;
    return capability->work_rate_multiplier < 1.0f ? 1.0f : capability->work_rate_multiplier;
}

// ---------------------------------------------------------------------------------------------
// Searches

int compare_itemkeys(const ItemKey& a, const ItemKey& b) { return sign_of(a.distance - b.distance); }

int compare_toolkeys(const ToolKey& a, const ToolKey& b) {
    if (a.work_rate_multiplier != b.work_rate_multiplier) return sign_of(b.work_rate_multiplier - a.work_rate_multiplier);
    return sign_of(a.distance - b.distance);
}

namespace {

// The stack a world slot names, as slot_get_stack finds it, for a caller that holds
// `item_pools_mutex`. The pool of the previous slot is kept: a group's slots nearly always name
// the group's own pool, so the searches below look each pool up about once per group.
class SlotStacks {
public:
    ItemStack* operator()(const ItemSlot& slot) {
        if (slot.stack_id == 0) return nullptr;
        if (!looked_up_ || slot.pool_id != pool_id_) {
            pool_ = get_item_pool(slot.pool_id);
            pool_id_ = slot.pool_id;
            looked_up_ = true;
        }
        if (!pool_ || slot.pool_index < 0 || size_t(slot.pool_index) >= pool_->stacks.size()) return nullptr;
        ItemStack& stack = pool_->stacks[size_t(slot.pool_index)];
        return stack.id == slot.stack_id ? &stack : nullptr;
    }

private:
    ItemPool* pool_ = nullptr;
    chunk_group_id pool_id_;
    bool looked_up_ = false;
};

void reserve(ItemStack& stack) {
    stack.state |= ITEM_STATE::RESERVED;
    stack.dirty = true;
}

}  // namespace

// Both searches keep the best candidate in one pass instead of sorting them all: the nearest
// (for tools the strongest, then the nearest) of the stacks the sorted walk would accept, the
// first in scan order among equals (the sort gave equals no order either).
ItemSearchResult find_best_stack(Type kind, player_id owner, world_tile from, s64 minimum_count) {
    // One guarded step from the scan to the reservation: between the two, another worker could
    // reserve a candidate, or carry it off and release it in a workshop, where it must not be
    // taken from.
    Lock lock(item_pools_mutex);
    SlotStacks stack_of;
    ItemStack* best = nullptr;
    f32 best_distance = 0;
    for (const ChunkGroup* group : tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            ItemStack* stack = stack_of(slot);
            if (!stack || stack->item_type != kind || !may_take(*stack, owner)) continue;
            if (!is_live(*stack) || stack->count < minimum_count || is_reserved(*stack)) continue;
            f32 distance = item_distance(from, slot.pos);
            if (!best || compare_itemkeys({stack->id, distance}, {best->id, best_distance}) < 0) {
                best = stack;
                best_distance = distance;
            }
        }
    }
    if (!best) return {};
    reserve(*best);
    return {best->id, true};
}

ItemSearchResult find_best_log(player_id owner, world_tile from) { return find_best_stack(type_of<Log>(), owner, from, 1); }

ItemSearchResult find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile from, s32 minimum_power) {
    Lock lock(item_pools_mutex);  // scan and reservation are one step, as for the stacks
    SlotStacks stack_of;
    ItemStack* best = nullptr;
    ToolKey best_key;
    for (const ChunkGroup* group : tilemap.active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            ItemStack* stack = stack_of(slot);
            if (!stack || !may_take(*stack, owner) || !is_live(*stack) || is_reserved(*stack)) continue;
            const ToolCapability* capability = item_tool_capability(stack->item_type, action, minimum_power);
            if (!capability) continue;
            ToolKey key{stack->id, capability->work_rate_multiplier, item_distance(from, slot.pos)};
            if (!best || compare_toolkeys(key, best_key) < 0) {
                best = stack;
                best_key = key;
            }
        }
    }
    if (!best) return {};
    reserve(*best);
    return {best->id, true};
}

// ---------------------------------------------------------------------------------------------
// Amounts

s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_by_owner, Type kind, u8 owner_kind_mask,
                        u8 reservation_filter) {
    if (!pool) return 0;
    Lock lock(item_pools_mutex);
    s64 total = 0;
    for (size_t j = 0; j < pool->stacks.size(); ++j) {
        const ItemStack& stack = pool->stacks[j];
        if (!is_live(stack) || stack.item_type != kind) continue;
        if (filter_by_owner && stack.owner_id != owner) continue;
        if (j >= pool->placements.size()) continue;
        if (!owner_kind_selected(pool->placements[j].owner.kind, owner_kind_mask)) continue;
        if (!passes_reservation_filter(stack, reservation_filter)) continue;
        total += stack.count;
    }
    return total;
}

s64 item_amount(player_id owner, Type kind, u8 owner_kind_mask, u8 reservation_filter) {
    Lock lock(item_pools_mutex);
    s64 total = 0;
    for (const ChunkGroup* group : tilemap.active_groups)
        total += item_amount_in_pool(&group->item_pool, owner, true, kind, owner_kind_mask, reservation_filter);
    return total;
}

s64 item_amount_all_owners(Type kind, u8 owner_kind_mask, u8 reservation_filter) {
    Lock lock(item_pools_mutex);
    s64 total = 0;
    for (const ChunkGroup* group : tilemap.active_groups)
        total += item_amount_in_pool(&group->item_pool, 0, false, kind, owner_kind_mask, reservation_filter);
    return total;
}

AvailableLogs get_available_logs() {
    Lock lock(item_pools_mutex);
    return {item_amount_all_owners(type_of<Log>(), OWNER_MASK_WORLD_AND_STOCKPILE, ITEM_FILTER_UNRESERVED),
            item_amount_all_owners(type_of<Log>(), OWNER_MASK_WORLD_AND_STOCKPILE, ITEM_FILTER_RESERVED)};
}

// ---------------------------------------------------------------------------------------------
// An owner's stock

s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, Type kind) {
    if (!storage) return 0;
    Lock lock(item_pools_mutex);
    s64 total = 0;
    for (const ItemSlot& slot : storage->slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && is_live(*stack) && stack->item_type == kind) total += stack->count;
    }
    return total;
}

s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, Type kind, s64 amount) {
    if (!storage || amount <= 0) return 0;
    Lock lock(item_pools_mutex);
    s64 remaining = amount;
    s64 consumed = 0;
    for (const ItemSlot& slot : storage->slots) {
        if (remaining <= 0) break;
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack || !is_live(*stack) || stack->item_type != kind) continue;
        if (remaining < stack->count) {
            stack->count -= remaining;
            stack->dirty = true;
            consumed += remaining;
            break;
        }
        // Used up whole: the stack keeps its count and waits, DESTROYED, for the frame flush.
        set_item_stack_destroyed(*stack);
        stack->dirty = true;
        consumed += stack->count;
        remaining -= stack->count;
    }
    return consumed;
}
