// What the item source files share among themselves (and the exchange's asset steps, which
// attach into slots they have already resolved) and nobody else calls. Every function here
// expects `item_pools_mutex` to be held.
#pragma once

#include <initializer_list>

#include "game/item/item_pool.h"

namespace item_detail {

// The check after a structural change: the given stack indexes of the pool (indexes beyond the
// end are skipped: their stack was the last one and is gone), or the whole pool while
// whole-pool validation is on.
bool validate_after_change(chunk_group_id pool_id, std::initializer_list<s64> touched);
// The same for the stack with the id wherever its locator puts it; true without a locator.
bool validate_stack_after_change(item_id id);

// The same checks for one stack index, or for the stack with the id, where the caller knows
// the storage `owner` resolves to: an entry placed with that owner is checked against it
// without resolving the owner again.
bool validate_entry_after_change(chunk_group_id pool_id, s64 stack_index, ItemOwner owner,
                                 const ItemSlotStorage* storage);
bool validate_stack_after_change_in(item_id id, ItemOwner owner, const ItemSlotStorage* storage);

// item_slot_storage_remove that also tells which stack's slot the swap-remove moved (0: none).
bool slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index, item_id* moved_stack);

// item_pool_add once its checks have passed: the stack is not pooled, `pool` is the active pool
// `pool_id` and `storage` is what the template's owner resolves to.
bool pool_add_to_storage(chunk_group_id pool_id, ItemPool& pool, ItemSlotStorage& storage, const ItemStack& stack,
                         const ItemSlot& slot_template);

// The item locator table entry, or null.
ItemLocator* find_locator(item_id id);

}  // namespace item_detail
