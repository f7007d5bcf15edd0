/*
 * Looks up a live stack's slot, giving null for a destroyed stack.
 */
#include "game/item/item.h"

#include "game/item/item_pool.h"
#include "game/item/item_slot.h"

ItemSlot* get_item_slot(item_id id) {
    std::lock_guard lock(item_pools_mutex);
    return get_item(id) ? get_item_slot_raw(id) : nullptr;
}
