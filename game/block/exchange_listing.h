// What the exchange's snapshots list: a player's stacks in the exchange's slots, and the cap that
// every snapshot array keeps to (the clients' readers refuse a longer array).
#pragma once

#include <vector>

#include "game/block/exchange.h"
#include "game/item/item_stack.h"

inline constexpr size_t EXCHANGE_SNAPSHOT_LIMIT = 4096;

// The number of entries a snapshot of `entries` sends: at most the limit, with the warning
// "Exchange % snapshot holds % entries; sending 4096." when it cuts.
size_t exchange_snapshot_length(block_id exchange, size_t entries);

// The player's live stacks in the exchange's slots (free and RESERVED, every class, never a
// consumed one) with their slots, in slot order, two parallel lists cut to the limit. Takes the
// exchange's guard and `item_pools_mutex`. Any thread.
void collect_exchange_items(Exchange& exchange, player_id player, std::vector<ItemStack>& stacks,
                            std::vector<ItemSlot>& slots);
