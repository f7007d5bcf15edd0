// Item owners and the owner-level operations built on the pool primitives: attaching (with the
// merge of world stacks on one tile), moving between owners, tiles and pools, dropping carried
// stacks, removing stacks and following the chunk groups of tiles and carriers.
#include <mutex>

#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_pool_detail.h"
#include "game/outbox.h"
#include "game/stockpile.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

bool index_in(s64 index, size_t size) { return index >= 0 && u64(index) < size; }

bool is_live(const ItemStack& stack) { return !has_flag(stack.state, ITEM_STATE::DESTROYED); }

}  // namespace

// The key is read as a different kind of id for each owner kind. The result points into the
// owner's own object, so it must not be kept beyond that object's life.
ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: {
            ChunkGroup* group = get_chunk_group(chunk_group_id(owner.key));
            return group ? &group->world_item_slots : nullptr;
        }
        case OWNER_KIND::WORKSHOP: {
            Workshop* workshop = get_workshop_globally_raw(block_id(owner.key));
            return workshop ? &workshop->item_slots : nullptr;
        }
        case OWNER_KIND::ENTITY: {
            Entity* entity = get_entity_raw(entity_id(owner.key));
            return entity ? &entity->item_slots : nullptr;
        }
        case OWNER_KIND::STOCKPILE: {
            Stockpile* stockpile = get_stockpile(stockpile_id(owner.key));
            return stockpile ? &stockpile->item_slots : nullptr;
        }
        case OWNER_KIND::EXCHANGE: {
            Exchange* exchange = get_exchange_globally_raw(block_id(owner.key));
            return exchange ? &exchange->item_slots : nullptr;
        }
        default:
            return nullptr;
    }
}

// Slots live with the owner, but the stacks themselves live in the pool of a chunk group, and this
// finds that group. Only a stockpile uses the tile, so the stacks of one stockpile can lie in the
// pools of several groups.
ItemPoolIdLookup item_pool_id_for_owner(ItemOwner owner, world_tile tile) {
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP:
            // The group is not looked up here, so found does not prove that it exists;
            // item_pool_add and move_item_between_owners test that themselves.
            return {chunk_group_id(owner.key), true};
        case OWNER_KIND::WORKSHOP:
        case OWNER_KIND::EXCHANGE: {
            auto it = tilemap.block_locations.find(block_id(owner.key));
            if (it == tilemap.block_locations.end()) return {};
            const Chunk* chunk = get_chunk(it->second);
            // A chunk without a group has no pool to hold the block's stacks, so the owner counts
            // as not found.
            if (!chunk || !chunk->group) return {};
            return {chunk->group->id, true};
        }
        case OWNER_KIND::ENTITY: {
            auto it = tilemap.entity_group_registry.find(entity_id(owner.key));
            if (it == tilemap.entity_group_registry.end()) return {};
            return {it->second, true};
        }
        case OWNER_KIND::STOCKPILE: {
            const ChunkGroup* group = get_chunk_group(tile);
            if (!group) return {};
            return {group->id, true};
        }
        default:
            return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Attaching

bool attach_item_stack(ItemStack& stack, ItemOwner owner, world_tile tile, s64 slot_number) {
    // The mutex is recursive, so the lookups and item_pool_add below can take it again. Holding it
    // throughout keeps the stack found on the tile in place until its count is changed.
    Lock lock(item_pools_mutex);
    if (owner.kind == OWNER_KIND::CHUNK_GROUP) {
        // Only a stack of the same owning player absorbs the incoming one: merging across
        // players would hand one player's items to another.
        if (ItemSlotStorage* world = resolve_item_slot_storage(owner)) {
            for (const ItemSlot& slot : world->slots) {
                if (slot.pos != tile) continue;
                ItemStack* lying = slot_get_stack(&slot);
                // A destroyed stack can still lie in its pool and slot. Merging into it would make
                // the incoming items vanish with it.
                if (!lying || !is_live(*lying) || lying->item_type != stack.item_type) continue;
                if (lying->owner_id != stack.owner_id) continue;
                // With 5 lying here and 3 coming in, the lying stack ends at 8 and no new slot,
                // placement or locator is made.
                lying->count += stack.count;
                lying->dirty = true;
                // The incoming id never enters the tables, so the caller must go on with the
                // absorbing stack's id.
                stack.id = lying->id;
                return true;
            }
        }
    }

    ItemPoolIdLookup pool = item_pool_id_for_owner(owner, tile);
    if (!pool.found) return false;
    // The pool fields are left unset because pool_add_to_storage fills them in once it knows the
    // index at which the stack lands.
    ItemSlot slot_template;
    slot_template.owner = owner;
    slot_template.pos = tile;
    slot_template.index = slot_number;
    slot_template.stack_id = stack.id;
    slot_template.state = ITEM_SLOT_STATE::OCCUPIED;
    return item_pool_add(pool.id, stack, slot_template);
}

// The stack is a copy, so an id changed by a merge reaches the caller only through the result.
ItemSpawnResult attach_item_to_owner(ItemOwner owner, ItemStack stack, world_tile tile, bool persist) {
    if (stack.id == 0) return item_spawn_error(ItemSpawnError::INVALID_ID);
    Lock lock(item_pools_mutex);
    if (!attach_item_stack(stack, owner, tile, 0)) return item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
    if (persist) {
        // The record is read back from the pool because after a merge it holds the combined count,
        // which the local copy does not.
        DbResult written = db_upsert_item(get_item(stack.id));
        if (!written.ok) return item_spawn_error(ItemSpawnError::STORAGE_INSERT_FAILED);
    }
    return item_spawn_ok(stack.id);
}

ItemSpawnResult attach_item_to_group(ChunkGroup* group, ItemStack stack, world_tile tile, bool persist) {
    if (!group) return item_spawn_error(ItemSpawnError::MISSING_CHUNK_GROUP);
    return attach_item_to_owner(make_chunk_group_owner(group->id), stack, tile, persist);
}

// ---------------------------------------------------------------------------------------------
// Moving

bool move_item_between_owners(item_id id, ItemOwner new_owner, ItemMoveTile where) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return false;
    // The locator's fields are copied because a move to another pool erases this entry and enters
    // a new one.
    const chunk_group_id current_pool_id = locator->pool_id;
    const s64 stack_index = locator->stack_index;
    ItemPool* current_pool = get_item_pool(current_pool_id);
    if (!current_pool || !index_in(stack_index, current_pool->stacks.size()) ||
        !index_in(stack_index, current_pool->placements.size()))
        return false;

    ItemSlot* current_slot = get_item_slot_raw(id);
    if (!current_slot) return false;
    // Position and number are saved before any removal, which may clear this slot or put another
    // one in its place.
    const world_tile current_pos = current_slot->pos;
    const s64 current_number = current_slot->index;
    const world_tile target_tile = where.keep_current ? current_pos : where.tile;

    ItemPoolIdLookup target_pool = item_pool_id_for_owner(new_owner, target_tile);
    if (!target_pool.found) return false;
    ItemSlotStorage* new_storage = resolve_item_slot_storage(new_owner);
    if (!new_storage) return false;
    // This is a copy too, since taking the stack out of its pool can write another stack's
    // placement at this index.
    const ItemPlacement placement = current_pool->placements[size_t(stack_index)];
    ItemSlotStorage* current_storage = resolve_item_slot_storage(placement.owner);
    if (!current_storage) return false;

    // The same owner keeps its slot; only another tile of a stockpile is another slot.
    if (placement.owner == new_owner &&
        (new_owner.kind != OWNER_KIND::STOCKPILE || target_tile == current_pos)) {
        // Pool, placement and locator all stay true here, because only the slot's position
        // changes.
        current_slot->pos = target_tile;
        item_detail::validate_after_change(current_pool_id, {stack_index});
        return true;
    }

    ItemSlot new_slot;
    new_slot.owner = new_owner;
    new_slot.pos = target_tile;
    new_slot.index = current_number;
    new_slot.stack_id = id;
    new_slot.state = ITEM_SLOT_STATE::OCCUPIED;
    const ItemStack stack = current_pool->stacks[size_t(stack_index)];

    // Within one pool the stack keeps its index, so its locator needs no change. Only the slot is
    // exchanged and the placement pointed at the new one.
    if (target_pool.id == current_pool_id) {
        item_id moved = 0;
        if (!item_detail::slot_storage_remove(placement.owner, current_storage, placement.slot_index, &moved))
            return false;
        // item_slot_storage_add stores the slot as given, so the link back to the stack must be
        // complete before the call.
        new_slot.pool_id = current_pool_id;
        new_slot.pool_index = stack_index;
        s64 slot_index = item_slot_storage_add(new_storage, new_slot);
        if (slot_index < 0) return false;
        current_pool->placements[size_t(stack_index)] = ItemPlacement{new_owner, slot_index};
        item_detail::validate_after_change(current_pool_id, {stack_index});
        // Removing the old slot may have moved the owner's last slot into the gap. That slot's
        // stack got a new placement and is checked as well; an id of 0 means that none moved.
        item_detail::validate_stack_after_change(moved);
        return true;
    }

    // This is the last test before the first change. Once the stack has left its pool, a missing
    // target group would leave it nowhere to go.
    if (!get_chunk_group(target_pool.id)) return false;
    item_id moved = 0;
    if (!item_detail::slot_storage_remove(placement.owner, current_storage, placement.slot_index, &moved)) return false;
    if (!item_pool_remove_at(current_pool_id, stack_index)) return false;
    // The index now holds the stack swapped in from the end, or lies past the end if the moved
    // stack was last, in which case there is no entry to check.
    item_detail::validate_after_change(current_pool_id, {stack_index});
    item_detail::validate_stack_after_change(moved);
    // The target pool is active and the owner's storage exists, and the id has just left its
    // pool, so the add cannot be refused.
    return item_pool_add(target_pool.id, stack, new_slot);
}

bool transfer_item_between_owners(item_id id, ItemOwner new_owner, ItemMoveTile where, bool replicate_again) {
    Lock lock(item_pools_mutex);
    const ItemStack* stack = get_item(id);
    if (!stack) return false;
    // The destruction goes out from the old place, so it reaches the clients that saw it there.
    send_replication_destroy_item(stack);
    if (!move_item_between_owners(id, new_owner, where)) return false;
    if (!replicate_again) return true;
    // The stack is looked up again because the earlier pointer may now name another record:
    // leaving a pool puts that pool's last stack into the freed place.
    const ItemStack* moved = get_item(id);
    if (!moved) return true;
    return send_replication_init_item(moved, nullptr);
}

bool drop_entity_item_to_world(item_id id, world_tile fallback_tile) {
    Lock lock(item_pools_mutex);
    ItemOwnerLookup owner = get_item_owner(id);
    if (!owner.found || owner.owner.kind != OWNER_KIND::ENTITY) return false;
    world_tile tile = fallback_tile;
    const Entity* carrier = get_entity_raw(entity_id(owner.owner.key));
    // A carrier that is still found but marked destroyed counts as gone, so the fallback tile is
    // used.
    if (carrier && !has_flag(carrier->lifecycle_state, ENTITY_STATE::DESTROYED)) tile = world_to_tile(carrier->p, 0);
    const Chunk* chunk = get_chunk(tile);
    // The ground needs a group to own the stack. Failing here leaves the stack with its carrier
    // and its RESERVED bit untouched.
    if (!chunk || !chunk->group) return false;
    ItemStack* stack = get_item(id);
    if (!stack) return false;
    // The bit is cleared before the transfer, so the record sent as new from the ground no longer
    // has it.
    stack->state &= ~ITEM_STATE::RESERVED;
    return transfer_item_between_owners(id, make_chunk_group_owner(chunk->group->id), item_move_to_tile(tile), true);
}

// ---------------------------------------------------------------------------------------------
// Removing

bool remove_item_from_owner(item_id id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return false;
    const chunk_group_id pool_id = locator->pool_id;
    const s64 stack_index = locator->stack_index;
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool || !index_in(stack_index, pool->placements.size())) return false;
    // The placement is copied because item_pool_remove_at can overwrite this entry, while the
    // owner is still needed for the checks at the end.
    const ItemPlacement placement = pool->placements[size_t(stack_index)];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) return false;
    item_id moved = 0;
    // The slot goes first, then the stack. Take A and B with one owner, at stacks 0 and 1 and
    // slots 0 and 1. Removing A moves B's slot to 0 and corrects B's placement; the pool removal
    // then copies that corrected placement to index 0 and sets the slot's pool_index to 0.
    if (!item_detail::slot_storage_remove(placement.owner, storage, placement.slot_index, &moved)) return false;
    if (!item_pool_remove_at(pool_id, stack_index)) return false;
    // The stack swapped into the index and the one whose slot moved are checked against the
    // storage already resolved when they are placed with the same owner.
    item_detail::validate_entry_after_change(pool_id, stack_index, placement.owner, storage);
    item_detail::validate_stack_after_change_in(moved, placement.owner, storage);
    return true;
}

bool remove_item_from_group(const ItemStack* stack) {
    if (!stack) return false;
    // Only the id is taken from the record. After the call the pointer may name another stack or a
    // place past the end, so callers must not use it again.
    return remove_item_from_owner(stack->id);
}

// ---------------------------------------------------------------------------------------------
// Following the chunk groups

void migrate_items_out(ChunkGroup* group) {
    if (!group) return;
    Lock lock(item_pools_mutex);
    std::vector<ItemSlot>& slots = group->world_item_slots.slots;
    size_t i = 0;
    // The index advances only when a slot stays. With slots a, b, c and a leaving, c stands at
    // index 0 and is looked at next, so no slot is skipped.
    while (i < slots.size()) {
        // The slot is copied because a successful move overwrites or drops it while its id and
        // tile are in use.
        const ItemSlot slot = slots[i];
        const ChunkGroup* target = get_chunk_group(slot.pos);
        // A stack whose tile has no group stays where it is, since no pool could take it.
        if (!target || target == group) {
            ++i;
            continue;
        }
        // A moved slot is swap-removed: another slot now stands at the same index.
        if (!move_item_between_owners(slot.stack_id, make_chunk_group_owner(target->id), item_move_to_tile(slot.pos)))
            ++i;
    }
}

bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool_id) {
    Lock lock(item_pools_mutex);
    const ItemLocator* locator = item_detail::find_locator(id);
    if (!locator) return false;
    if (locator->pool_id == target_pool_id) return true;
    const chunk_group_id current_pool_id = locator->pool_id;
    const s64 stack_index = locator->stack_index;
    ItemPool* current_pool = get_item_pool(current_pool_id);
    ItemPool* target_pool = get_item_pool(target_pool_id);
    if (!current_pool || !target_pool || !index_in(stack_index, current_pool->stacks.size()) ||
        !index_in(stack_index, current_pool->placements.size()))
        return false;

    const ItemStack stack = current_pool->stacks[size_t(stack_index)];
    const ItemPlacement placement = current_pool->placements[size_t(stack_index)];
    // This pointer stays good through the pool removal, which edits links in slots but never adds
    // or drops a slot.
    ItemSlot* slot = get_item_slot_raw(id);
    if (!slot) return false;
    // Removal must come before the insertion below because it erases the id's locator. In the
    // other order it would erase the new one, and the stack could no longer be found.
    if (!item_pool_remove_at(current_pool_id, stack_index)) return false;

    const s64 new_index = s64(target_pool->stacks.size());
    target_pool->stacks.push_back(stack);
    target_pool->placements.push_back(placement);
    raise_notice(target_pool->notices);
    tilemap.item_locators.insert_or_assign(id, ItemLocator{target_pool_id, new_index});
    // The owner's slot stays in place, so only its link to the pool is redirected. The copied
    // placement still names the right slot.
    slot->pool_id = target_pool_id;
    slot->pool_index = new_index;

    item_detail::validate_after_change(current_pool_id, {stack_index});
    item_detail::validate_after_change(target_pool_id, {new_index});
    return true;
}
