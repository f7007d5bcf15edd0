/*
 * Looks up, removes and resets stored records for the block, entity, task and order families.
 * Shared templates walk a family's kind list and pick each kind's array through storage_array, and
 * the plain functions below bind them to one family. Searches compare ids or tiles linearly, with
 * no index, and hand back a pointer into the storage, so a removal or reset ends its use.
 */
#include "game/object_storage.h"

#include "game/object_kinds.h"

namespace {

// The first occupied record with the id over the kinds in enum order, as the base record.
template <class Base, class Kinds, class Storage, class Id>
Base* find_in_storage(Storage& storage, Id id) {
    Base* found = nullptr;
    Kinds::for_each([&]<class K>(std::type_identity<K>) {
        // The kind walk has no early exit, so this test turns the remaining kinds into no-ops and
        // keeps a later match from replacing the first.
        if (!found) found = storage_array<K>(storage).find_first([&](const K& record) { return record.id == id; });
    });
    return found;
}

template <class Kinds, class Storage, class Id>
bool remove_from_storage(Storage& storage, Id id) {
    bool removed = false;
    Kinds::for_each([&]<class K>(std::type_identity<K>) {
        if (removed) return;
        auto& array = storage_array<K>(storage);
        BucketLocator where;
        if (array.find_first([&](const K& record) { return record.id == id; }, &where)) {
            array.remove(where);
            removed = true;
        }
    });
    // One call takes out one record: with two records sharing an id, a count of 5 becomes 4 and
    // the second stays findable.
    if (removed && storage.count > 0) --storage.count;
    return removed;
}

template <class Kinds, class Storage>
void reset_storage(Storage& storage) {
    Kinds::for_each([&]<class K>(std::type_identity<K>) { storage_array<K>(storage).reset(); });
    storage.count = 0;
    // Task and order storages have no notices member, so this compiles to nothing for them.
    if constexpr (requires { storage.notices; }) raise_notice(storage.notices);
}

}  // namespace

Block* find_block_in_storage(BlockStorage& storage, block_id id) {
    return find_in_storage<Block, BlockKinds>(storage, id);
}
Entity* find_entity_in_storage(EntityStorage& storage, entity_id id) {
    return find_in_storage<Entity, EntityKinds>(storage, id);
}
Task* find_task_in_storage(TaskStorage& storage, task_id id) { return find_in_storage<Task, TaskKinds>(storage, id); }

bool remove_entity_from_storage(EntityStorage& storage, entity_id id) {
    return remove_from_storage<EntityKinds>(storage, id);
}
bool remove_task_from_storage(TaskStorage& storage, task_id id) { return remove_from_storage<TaskKinds>(storage, id); }

void reset_block_storage(BlockStorage& storage) { reset_storage<BlockKinds>(storage); }
void reset_entity_storage(EntityStorage& storage) {
    // The records go without running anything of their own, so the units' trees go first.
    storage_array<Brimlet>(storage).for_each([](Brimlet& unit) { brimlet_release_behaviour(unit); });
    reset_storage<EntityKinds>(storage);
}
void reset_task_storage(TaskStorage& storage) { reset_storage<TaskKinds>(storage); }
void reset_order_storage(OrderStorage& storage) { reset_storage<OrderKinds>(storage); }

// Records marked DESTROYED match too, and the earlier kind wins a shared tile, so callers must
// test the state. Null when no block has the tile.
Block* find_block_in_storage_by_pos(BlockStorage& storage, world_tile tile) {
    Block* found = nullptr;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (!found) found = storage_array<K>(storage).find_first([&](const K& record) { return record.pos == tile; });
    });
    return found;
}
