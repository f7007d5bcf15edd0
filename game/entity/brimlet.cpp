#include "game/entity/brimlet.h"

#include <cmath>

#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"

namespace {

bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

ChunkGroup* registered_group(entity_id id) {
    auto it = tilemap.entity_group_registry.find(id);
    return it == tilemap.entity_group_registry.end() ? nullptr : get_chunk_group(it->second);
}

}  // namespace

Brimlet* get_brimlet_raw(entity_id id) {
    ChunkGroup* group = registered_group(id);
    if (!group) return nullptr;
    return storage_array<Brimlet>(group->entities).find_first([&](const Brimlet& unit) { return unit.id == id; });
}

Brimlet* get_brimlet(entity_id id) {
    ChunkGroup* group = registered_group(id);
    if (!group) return nullptr;
    return storage_array<Brimlet>(group->entities).find_first([&](const Brimlet& unit) {
        return unit.id == id && !is_destroyed(unit);
    });
}

ItemStack* equipped_tool(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power) {
    if (!unit || unit->equipped_tool_id == 0) return nullptr;
    std::lock_guard guard(item_pools_mutex);
    ItemStack* stack = get_item(unit->equipped_tool_id);
    if (!stack) return nullptr;
    ItemOwnerLookup owner = get_item_owner(stack->id);
    if (!owner.found || owner.owner != make_entity_owner(u64(unit->id))) return nullptr;
    if (!item_is_tool(stack->item_type)) return nullptr;
    if (action != TOOL_ACTION::NONE && !item_tool_capability(stack->item_type, action, minimum_power)) return nullptr;
    return stack;
}

f32 equipped_tool_work_rate_multiplier(const Brimlet* unit, TOOL_ACTION action, s32 minimum_power) {
    std::lock_guard guard(item_pools_mutex);
    const ItemStack* tool = equipped_tool(unit, action, minimum_power);
    return tool ? tool_work_rate_multiplier(tool->item_type, action, minimum_power) : 1.0f;
}

bool brimlet_has_cargo(const Brimlet* unit) {
    if (!unit) return false;
    std::lock_guard guard(item_pools_mutex);
    for (const ItemSlot& slot : unit->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->id != unit->equipped_tool_id)
            return true;
    }
    return false;
}

Brimlet* get_closest_brimlet(world_tile tile) {
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return nullptr;
    f32 corner_x = f32(tile.x) * f32(TILE_SIZE);
    f32 corner_y = f32(tile.y) * f32(TILE_SIZE);
    Brimlet* best = nullptr;
    f32 best_distance = 0;
    storage_array<Brimlet>(group->entities).for_each([&](Brimlet& unit) {
        f32 dx = unit.p.x - corner_x;
        f32 dy = unit.p.y - corner_y;
        f32 distance = f32(std::sqrt(f64(dx * dx + dy * dy)));
        if (!best || distance < best_distance) {
            best = &unit;
            best_distance = distance;
        }
    });
    return best;
}
