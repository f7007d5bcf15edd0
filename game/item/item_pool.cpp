// The storage layer of item stacks: the pools, the owner slots that point into them, the item
// locator table and the validation of the three against one another.
#include "game/item/item_pool.h"

#include <atomic>
#include <string>

#include "engine/format.h"
#include "engine/logging.h"
#include "game/chunk.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool_detail.h"
#include "game/stockpile.h"

// Recursive because the functions here call one another while holding it: get_item_pos takes it,
// then reaches get_item_raw and get_item_slot_raw, which take it again. A plain mutex would block
// on itself.
std::recursive_mutex item_pools_mutex;

namespace {

#ifdef NDEBUG
// With NDEBUG a change checks just the entries it touched. Without it, the whole pool is checked
// after each change, at a cost that grows with the number of stacks.
constexpr bool WHOLE_VALIDATION_DEFAULT = false;
#else
constexpr bool WHOLE_VALIDATION_DEFAULT = true;
#endif
// Atomic, so the switch can be set and read without holding the pool mutex.
std::atomic<bool> whole_pool_validation{WHOLE_VALIDATION_DEFAULT};

using Lock = std::lock_guard<std::recursive_mutex>;

template <class... Args>
void report_invalid(std::string_view fmt, const Args&... args) {
    // The line ending is added here, so the format strings carry none.
    std::string line = "[Error] [Items] item.pool invalid: ";
    format_append(line, fmt, args...);
    line += '\n';
    log_write_critical_line_sync(line);
}

// Negative values are out of range, including the -1 that a freed stockpile slot has as its
// pool_index.
bool index_in(s64 index, size_t size) { return index >= 0 && u64(index) < size; }

// Invariants 2 to 5 for one stack index; the caller has checked the counts. `known` is the
// storage the placement's owner resolves to, when the caller has it already.
bool check_stack_entry(chunk_group_id pool_id, const ItemPool& pool, s64 i, const ItemSlotStorage* known = nullptr) {
    // The links are followed in a ring: stack to locator, placement to owner storage, then slot
    // back to the stack. Each test makes the next one possible, and the first broken link is the
    // one reported.
    const ItemStack& stack = pool.stacks[size_t(i)];
    const ItemPlacement& placement = pool.placements[size_t(i)];
    const ItemLocator* locator = item_detail::find_locator(stack.id);
    if (!locator) {
        report_invalid("missing locator pool=% stack_index=% stack=% type=%", pool_id, i, stack.id, stack.item_type);
        return false;
    }
    if (locator->pool_id != pool_id || locator->stack_index != i) {
        report_invalid("locator mismatch pool=% stack_index=% stack=% type=% locator_pool=% locator_index=%", pool_id, i,
                       stack.id, stack.item_type, locator->pool_id, locator->stack_index);
        return false;
    }
    // A storage passed as known is used without question, so the caller must be sure that it
    // belongs to this placement's owner.
    const ItemSlotStorage* storage = known ? known : resolve_item_slot_storage(placement.owner);
    if (!storage) {
        report_invalid("missing owner storage pool=% stack_index=% stack=% type=% owner=% slot_index=%", pool_id, i,
                       stack.id, stack.item_type, placement.owner, placement.slot_index);
        return false;
    }
    if (!index_in(placement.slot_index, storage->slots.size())) {
        report_invalid(
            "placement slot out of range pool=% stack_index=% stack=% type=% owner=% slot_index=% storage_slots=%",
            pool_id, i, stack.id, stack.item_type, placement.owner, placement.slot_index, storage->slots.size());
        return false;
    }
    const ItemSlot& slot = storage->slots[size_t(placement.slot_index)];
    // The slot must name the same stack, pool and index. A correct stack id alone is not enough,
    // because slot_get_stack goes by the other two fields.
    if (slot.stack_id != stack.id || slot.pool_id != pool_id || slot.pool_index != i) {
        report_invalid(
            "slot backlink mismatch pool=% stack_index=% stack=% type=% owner=% slot_index=% slot_stack=% slot_pool=% "
            "slot_pool_index=% slot_state=% slot_pos=%",
            pool_id, i, stack.id, stack.item_type, placement.owner, placement.slot_index, slot.stack_id, slot.pool_id,
            slot.pool_index, slot.state, slot.pos);
        return false;
    }
    return true;
}

// The pool's group and invariant 1; null after a report.
ItemPool* pool_for_validation(chunk_group_id pool_id) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) {
        report_invalid("missing pool pool=%", pool_id);
        return nullptr;
    }
    // Equal counts are tested first because the entry check indexes both arrays with an index
    // tested against only one of them.
    if (pool->stacks.size() != pool->placements.size()) {
        report_invalid("count mismatch pool=% stacks=% placements=%", pool_id, pool->stacks.size(),
                       pool->placements.size());
        return nullptr;
    }
    return pool;
}

}  // namespace

void format_arg(FormatOut& out, const ItemOwner& owner) {
    std::string_view name = enum_member_name(owner.kind);
    // A kind without a name is printed as its number, so a damaged owner can still be read in a
    // report.
    if (name.empty())
        format_append(out.s, "%:%", u8(owner.kind), owner.key);
    else
        format_append(out.s, "%:%", name, owner.key);
}

// ---------------------------------------------------------------------------------------------
// Validation

bool validate_item_pool(chunk_group_id pool_id) {
    Lock lock(item_pools_mutex);
    const ItemPool* pool = pool_for_validation(pool_id);
    if (!pool) return false;
    for (s64 i = 0; i < s64(pool->stacks.size()); ++i)
        if (!check_stack_entry(pool_id, *pool, i)) return false;
    return true;
}

void set_item_pool_whole_validation(bool on) { whole_pool_validation.store(on); }
bool item_pool_whole_validation() { return whole_pool_validation.load(); }

namespace item_detail {

bool validate_after_change(chunk_group_id pool_id, std::initializer_list<s64> touched) {
    // In whole mode the touched indices are ignored, so the pool must be consistent throughout
    // when this is called, not just at those entries.
    if (item_pool_whole_validation()) return validate_item_pool(pool_id);
    const ItemPool* pool = pool_for_validation(pool_id);
    if (!pool) return false;
    // An index past the end is skipped, not reported. Removing index 2 from a pool of 3 leaves 2
    // stacks, so the touched index no longer exists.
    for (s64 i : touched)
        if (index_in(i, pool->stacks.size()) && !check_stack_entry(pool_id, *pool, i)) return false;
    return true;
}

bool validate_entry_after_change(chunk_group_id pool_id, s64 stack_index, ItemOwner owner,
                                 const ItemSlotStorage* storage) {
    if (item_pool_whole_validation()) return validate_item_pool(pool_id);
    const ItemPool* pool = pool_for_validation(pool_id);
    if (!pool) return false;
    if (!index_in(stack_index, pool->stacks.size())) return true;
    // The stack now at this index may belong to another owner than the one removed. The resolved
    // storage is used only if the owners match; otherwise null makes the check resolve it.
    const ItemSlotStorage* known = pool->placements[size_t(stack_index)].owner == owner ? storage : nullptr;
    return check_stack_entry(pool_id, *pool, stack_index, known);
}

bool validate_stack_after_change_in(item_id id, ItemOwner owner, const ItemSlotStorage* storage) {
    // Here 0 is slot_storage_remove's answer that no stack had its slot moved, so there is nothing
    // to check.
    if (id == 0) return true;
    const ItemLocator* locator = find_locator(id);
    if (!locator) return true;
    return validate_entry_after_change(locator->pool_id, locator->stack_index, owner, storage);
}

bool validate_stack_after_change(item_id id) {
    if (id == 0) return true;
    const ItemLocator* locator = find_locator(id);
    if (!locator) return true;
    return validate_after_change(locator->pool_id, {locator->stack_index});
}

// The result points at the table's own entry, so callers that go on to remove the stack copy the
// fields they need first.
ItemLocator* find_locator(item_id id) {
    auto it = tilemap.item_locators.find(id);
    return it == tilemap.item_locators.end() ? nullptr : &it->second;
}

}  // namespace item_detail

// ---------------------------------------------------------------------------------------------
// Lookups

ItemPool* get_item_pool(chunk_group_id id) {
    ChunkGroup* group = get_chunk_group(id);
    return group ? &group->item_pool : nullptr;
}

ItemLocatorLookup get_item_locator(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return {};
    return {*locator, true};
}

// Returns destroyed stacks too, as long as they are in a pool. The pointer leads into the pool's
// vector, where an add may move the records and a removal may put another stack in this place.
ItemStack* get_item_raw(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return nullptr;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_in(locator->stack_index, pool->stacks.size())) return nullptr;
    ItemStack& stack = pool->stacks[size_t(locator->stack_index)];
    // The id is compared so that a stale index gives null and not some other stack.
    return stack.id == id ? &stack : nullptr;
}

ItemStack* get_item(item_id id) {
    ItemStack* stack = get_item_raw(id);
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) ? stack : nullptr;
}

// The owner comes from the placement and the DESTROYED state is not tested, so a destroyed stack
// still has one until it is removed.
ItemOwnerLookup get_item_owner(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return {};
    const ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_in(locator->stack_index, pool->placements.size())) return {};
    return {pool->placements[size_t(locator->stack_index)].owner, true};
}

// Goes from locator to placement to the owner's storage, testing each index before it is used. The
// final id test refuses a slot that has since been given to another stack.
ItemSlot* get_item_slot_raw(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return nullptr;
    const ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || !index_in(locator->stack_index, pool->placements.size())) return nullptr;
    const ItemPlacement& placement = pool->placements[size_t(locator->stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_in(placement.slot_index, storage->slots.size())) return nullptr;
    ItemSlot& slot = storage->slots[size_t(placement.slot_index)];
    return slot.stack_id == id ? &slot : nullptr;
}

ItemPosLookup get_item_pos_raw(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemSlot* slot = get_item_slot_raw(id);
    if (!slot) return {};
    return {slot->pos, true};
}

ItemPosLookup get_item_pos(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemSlot* slot = get_item_slot(id);
    if (!slot) return {};
    return {slot->pos, true};
}

bool set_item_pos(item_id id, world_tile tile) {
    Lock lock(item_pools_mutex);
    ItemSlot* slot = get_item_slot(id);
    if (!slot) return false;
    // Only the position changes. Owner and pool stay as they are even if the tile lies in another
    // group; move_item_between_owners is the way to change those.
    slot->pos = tile;
    return true;
}

// Follows the slot's own link to the pool and needs no locator lookup. The id test at the end
// catches a link that no longer fits.
ItemStack* slot_get_stack(const ItemSlot* slot) {
    if (!slot || slot->stack_id == 0) return nullptr;
    Lock lock(item_pools_mutex);
    ItemPool* pool = get_item_pool(slot->pool_id);
    if (!pool || !index_in(slot->pool_index, pool->stacks.size())) return nullptr;
    ItemStack& stack = pool->stacks[size_t(slot->pool_index)];
    return stack.id == slot->stack_id ? &stack : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Slot storage primitives

s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot) {
    if (!storage) return -1;
    Lock lock(item_pools_mutex);
    // Raised for each change to the list of slots, including a replacement that leaves its length
    // the same.
    ++storage->generation;
    if (slot.owner.kind == OWNER_KIND::STOCKPILE) {
        for (size_t i = 0; i < storage->slots.size(); ++i) {
            // A stockpile has one slot for a tile, so the slot with this position is replaced in
            // place and the other slots keep their indices. Only a tile without a slot falls
            // through to the append.
            if (storage->slots[i].pos == slot.pos) {
                storage->slots[i] = slot;
                return s64(i);
            }
        }
    }
    storage->slots.push_back(slot);
    return s64(storage->slots.size()) - 1;
}

namespace item_detail {

bool slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index, item_id* moved_stack) {
    // Set to 0 first, so each early return tells the caller that no other stack's slot moved.
    if (moved_stack) *moved_stack = 0;
    if (!storage || !index_in(slot_index, storage->slots.size())) return false;
    ++storage->generation;

    if (owner.kind == OWNER_KIND::STOCKPILE) {
        // Stockpile slots are a fixed grid: the tile's slot stays and becomes free.
        ItemSlot& slot = storage->slots[size_t(slot_index)];
        slot.state = ITEM_SLOT_STATE::NONE;
        slot.stack_id = 0;
        slot.pool_id = 0;
        // With -1 the freed slot fails the range test and cannot lead to whichever stack is at
        // index 0.
        slot.pool_index = -1;
        Stockpile* stockpile = get_stockpile(stockpile_id(owner.key));
        if (!stockpile) return false;
        ItemSlot cleared = slot;
        return stockpile_set_slot(stockpile, cleared);
    }

    // Other owners close the gap with the last slot. Removing slot 1 of 4 puts slot 3 at index 1,
    // so the placement of that slot's stack must change from 3 to 1.
    size_t last = storage->slots.size() - 1;
    if (size_t(slot_index) != last) {
        ItemSlot& moved = storage->slots[size_t(slot_index)];
        moved = storage->slots[last];
        // An empty slot has no stack, and so no placement that needs correcting.
        if (moved.stack_id != 0) {
            // The moved slot's back link names its stack's place (the locator's) while it holds
            // that stack; else the locator is asked.
            ItemPool* pool = get_item_pool(moved.pool_id);
            s64 stack_index = moved.pool_index;
            if (!pool || !index_in(stack_index, pool->stacks.size()) ||
                pool->stacks[size_t(stack_index)].id != moved.stack_id) {
                const ItemLocator* locator = find_locator(moved.stack_id);
                pool = locator ? get_item_pool(locator->pool_id) : nullptr;
                stack_index = locator ? locator->stack_index : -1;
            }
            if (pool && index_in(stack_index, pool->placements.size())) {
                pool->placements[size_t(stack_index)].slot_index = slot_index;
                // The id is handed back instead of being checked here, because the stack losing
                // its slot may still be in the pool and a whole check would report it.
                if (moved_stack) *moved_stack = moved.stack_id;
            }
        }
    }
    storage->slots.pop_back();
    return true;
}

}  // namespace item_detail

bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index) {
    Lock lock(item_pools_mutex);
    item_id moved = 0;
    if (!item_detail::slot_storage_remove(owner, storage, slot_index, &moved)) return false;
    // A failed check is written to the log but does not change the result, as the slot is already
    // gone.
    item_detail::validate_stack_after_change(moved);
    return true;
}

void clear_item_slot_storage(ItemSlotStorage* storage) {
    if (!storage) return;
    Lock lock(item_pools_mutex);
    // Each successful removal takes a slot away or empties it; each failure drops one, so the
    // walk ends.
    while (!storage->slots.empty()) {
        // Working from the back means that no other slot has to move. A held stockpile slot takes
        // two passes: the first removes its stack and empties the slot, the second drops the slot.
        item_id held = storage->slots.back().stack_id;
        if (held != 0 && remove_item_from_owner(held)) continue;
        storage->slots.pop_back();
        // This pop goes round slot_storage_remove, so the generation has to be raised by hand.
        ++storage->generation;
    }
}

namespace {

// The pool whose array holds the record: the one the flush must walk.
void notice_holding_pool(const ItemStack& stack) {
    for (ChunkGroup& group : tilemap.groups) {
        const std::vector<ItemStack>& stacks = group.item_pool.stacks;
        // The record is matched by address, not by id, so it must be the one in the pool. A copy
        // lies in no pool's range and raises no notice. The callers hold the mutex, which keeps
        // the arrays still during the search.
        if (!stacks.empty() && &stack >= stacks.data() && &stack < stacks.data() + stacks.size()) {
            raise_notice(group.item_pool.notices, NOTICE_FLUSH);
            return;
        }
    }
}

}  // namespace

void set_item_stack_destroyed(ItemStack& stack) {
    Lock lock(item_pools_mutex);
    // The stack keeps its place in the pool, its slot and its locator. From here on get_item hides
    // it, while get_item_raw still finds it.
    stack.state = stack.state | ITEM_STATE::DESTROYED;
    notice_holding_pool(stack);
}

bool mark_item_stack_db_dirty(ItemStack& stack) {
    Lock lock(item_pools_mutex);
    // The exchange returns the old value in the same step, so of several callers marking a clear
    // stack only one is told that it was clear.
    bool was_clear = !std::atomic_ref<bool>(stack.db_dirty).exchange(true, std::memory_order_acq_rel);
    notice_holding_pool(stack);
    return was_clear;
}

// ---------------------------------------------------------------------------------------------
// Pool primitives

bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template) {
    if (stack.id == 0) return false;
    Lock lock(item_pools_mutex);
    // The raw lookup also finds destroyed stacks, so an id cannot be added again until its old
    // record has left the pool.
    if (get_item_raw(stack.id)) return false;
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) return false;
    ItemSlotStorage* storage = resolve_item_slot_storage(slot_template.owner);
    // The last refusal before anything changes; pool and storage are both known to exist from here
    // on.
    if (!storage) return false;
    return item_detail::pool_add_to_storage(pool_id, *pool, *storage, stack, slot_template);
}

namespace item_detail {

bool pool_add_to_storage(chunk_group_id pool_id, ItemPool& pool, ItemSlotStorage& storage, const ItemStack& stack,
                         const ItemSlot& slot_template) {
    // Read before the push, so it is the index the new stack will have: 3 in a pool that now holds
    // 3.
    s64 stack_index = s64(pool.stacks.size());
    ItemSlot slot;
    slot.owner = slot_template.owner;
    slot.pos = slot_template.pos;
    slot.index = slot_template.index;
    slot.stack_id = stack.id;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = pool_id;
    slot.pool_index = stack_index;
    // The slot is added first because its index is needed for the placement, and because a refusal
    // here leaves the pool arrays and the locator table unchanged.
    s64 slot_index = item_slot_storage_add(&storage, slot);
    if (slot_index < 0) return false;

    pool.stacks.push_back(stack);
    pool.placements.push_back(ItemPlacement{slot_template.owner, slot_index});
    raise_notice(pool.notices);
    tilemap.item_locators.insert_or_assign(stack.id, ItemLocator{pool_id, stack_index});

    // The new entry is checked against the storage it was just added to (the one its owner
    // resolves to), without resolving the owner again.
    bool valid = item_pool_whole_validation()
                     ? validate_item_pool(pool_id)
                     : pool_for_validation(pool_id) && check_stack_entry(pool_id, pool, stack_index, &storage);
    // By now the stack is in the pool, the storage and the locator table, so a failed check is
    // only logged with the details of the add and the result stays true.
    if (!valid) {
        std::string line = format(
            "[Error] [Items] item.pool add validation failed incoming_stack=% type=% owner=% pos=% slot_index=% "
            "stack_count=% pool=% pool_stack_index=%\n",
            stack.id, stack.item_type, slot_template.owner, slot_template.pos, slot_index, stack.count, pool_id,
            stack_index);
        log_write_critical_line_sync(line);
    }
    return true;
}

}  // namespace item_detail

// Takes out the stack, its placement and its locator, but leaves the owner's slot alone. The
// caller must have removed that slot already or must link it to another pool, as
// migrate_item_stack_to_pool does.
bool item_pool_remove_at(chunk_group_id pool_id, s64 stack_index) {
    Lock lock(item_pools_mutex);
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool || !index_in(stack_index, pool->stacks.size())) return false;
    if (pool->stacks.size() != pool->placements.size()) {
        // Without one placement per stack the swap below would pair stacks with the wrong
        // owners; the pool is reported and left as it is.
        report_invalid("count mismatch pool=% stacks=% placements=%", pool_id, pool->stacks.size(),
                       pool->placements.size());
        return false;
    }
    // The id is read now because the swap below overwrites this record, and the locator to erase
    // is found by it.
    item_id removed = pool->stacks[size_t(stack_index)].id;
    size_t last = pool->stacks.size() - 1;
    if (size_t(stack_index) != last) {
        // The last stack fills the gap. With stacks 7, 8 and 9, removing index 0 puts 9 there, and
        // its placement, locator and slot must all follow from index 2 to 0.
        pool->stacks[size_t(stack_index)] = pool->stacks[last];
        pool->placements[size_t(stack_index)] = pool->placements[last];
        tilemap.item_locators.insert_or_assign(pool->stacks[size_t(stack_index)].id, ItemLocator{pool_id, stack_index});
        // Must come after the placement has been copied, since the slot to correct is found
        // through the placement now at this index.
        update_moved_owner_slot(pool, stack_index);
    }
    pool->stacks.pop_back();
    pool->placements.pop_back();
    tilemap.item_locators.erase(removed);
    return true;
}

void update_moved_owner_slot(ItemPool* pool, s64 stack_index) {
    // If either index does not fit, the slot is left as it was, and a later check of the entry
    // reports the mismatch.
    if (!pool || !index_in(stack_index, pool->stacks.size()) || !index_in(stack_index, pool->placements.size())) return;
    Lock lock(item_pools_mutex);
    const ItemPlacement& placement = pool->placements[size_t(stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_in(placement.slot_index, storage->slots.size())) return;
    ItemSlot& slot = storage->slots[size_t(placement.slot_index)];
    // Only the link to the stack is rewritten. Owner, position and number belong to the slot and
    // do not change when its stack moves within the pool.
    slot.pool_index = stack_index;
    slot.stack_id = pool->stacks[size_t(stack_index)].id;
}
