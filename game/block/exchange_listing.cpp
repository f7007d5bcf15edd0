/*
 * Builds a player's part of an exchange snapshot as two parallel lists, copying each matching
 * stack together with its looked-up slot. Stacks whose slot lookup fails are skipped in both
 * lists, so index i in one still belongs to index i in the other.
 */
#include "game/block/exchange_listing.h"

#include <mutex>

#include "definitions.h"
#include "game/item/item_pool.h"

size_t exchange_snapshot_length(block_id exchange, size_t entries) {
    if (entries <= EXCHANGE_SNAPSHOT_LIMIT) return entries;
    log_warning(TOPIC_NETWORK, "Exchange % snapshot holds % entries; sending 4096.", u64(exchange), entries);
    return EXCHANGE_SNAPSHOT_LIMIT;
}

void collect_exchange_items(Exchange& exchange, player_id player, std::vector<ItemStack>& stacks,
                            std::vector<ItemSlot>& slots) {
    stacks.clear();
    slots.clear();
    // The exchange's guard comes before the pools' mutex; a path taking them in the opposite order
    // could deadlock with this one.
    auto guard = lock_exchange(exchange);
    std::lock_guard pools(item_pools_mutex);
    for (const ItemSlot& slot : exchange.item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (!stack || stack->owner_id != player) continue;
        const ItemSlot* live = get_item_slot(stack->id);
        if (!live) continue;
        stacks.push_back(*stack);
        slots.push_back(*live);
    }
    size_t kept = exchange_snapshot_length(exchange.id, stacks.size());
    stacks.resize(kept);
    slots.resize(kept);
}
