// Per-kind object storage: blocks, entities and tasks are stored by value, one bucket array of
// 20 records per concrete kind, gathered per family in one storage record. A chunk holds its
// blocks in a BlockStorage, a chunk group and every chunk generation job their entities in an
// EntityStorage, a player's task manager its tasks in a TaskStorage. Stored records never move,
// so pointers to them stay valid until they are removed or the storage is reset.
//
// Every search visits the kinds in the family's enum order (IronOre last among the blocks,
// although its array is declared in alphabetical place), each kind's array in bucket and slot
// order, and stops at the first occupied record with the id. Records marked DESTROYED are
// stored, found and removed like live ones; callers that want live records test the state.
// `count` is the number of records over all kinds; no operation checks that ids are unique.
//
// Notices: the block and entity storages carry a few bits that spare the frame flush and the
// checkpoint pass a walk over a storage in which nothing can have changed for them. Every add
// sets them all (a new record may come DESTROYED, as a stored tombstone does, or be changed by
// its maker before the next walk), and so does every other change that a walk must see but
// cannot see for itself: a record's DESTROYED bit set or cleared (through the setters of the
// block, entity and item headers), a block removed or the storage reset. A bit is only ever
// set needlessly, never missed; its walk clears it when it found nothing left to do. Any
// thread may set them (relaxed atomic operations); the walks run on the main thread while the
// chunk-group threads wait.
//
// This header needs only the kinds' declarations; adding, visiting and destroying records need
// the kinds' definitions (their own headers, or game/object_kinds.h for every kind).
#pragma once

#include <atomic>

#include "engine/bucket_array.h"
#include "game/object.h"

inline constexpr size_t KIND_BUCKET_SIZE = 20;

// The notice bits: the frame flush may find a DESTROYED record (or, in an item pool, a stack
// to write); the checkpoint pass must count the chunk's blocks again.
inline constexpr u8 NOTICE_FLUSH = 1;
inline constexpr u8 NOTICE_CHECKPOINT = 2;
inline constexpr u8 NOTICE_ALL = NOTICE_FLUSH | NOTICE_CHECKPOINT;

// Sets the bits in a notice byte; any thread.
inline void raise_notice(u8& notices, u8 bits = NOTICE_ALL) {
    std::atomic_ref<u8>(notices).fetch_or(bits, std::memory_order_relaxed);
}
// Clears the bits and tells whether any of them was set.
inline bool take_notice(u8& notices, u8 bits) {
    return (std::atomic_ref<u8>(notices).fetch_and(u8(~bits), std::memory_order_relaxed) & bits) != 0;
}

template <class K>
using KindArray = BucketArray<K, KIND_BUCKET_SIZE>;

struct BlockStorage {
    s64 count = 0;
    u8 notices = 0;
    // Declared in alphabetical order; searched in BLOCK_TYPE order.
    KindArray<Bed> _bed;
    KindArray<Bush> _bush;
    KindArray<Door> _door;
    KindArray<Exchange> _exchange;
    KindArray<IronOre> _ironore;
    KindArray<Tree> _tree;
    KindArray<Wall> _wall;
    KindArray<Wheat> _wheat;
    KindArray<Workshop> _workshop;
};

#define BRIM_STORAGE_MEMBER_(C, E, l) KindArray<C> _##l;

struct EntityStorage {
    s64 count = 0;
    u8 notices = 0;
    ENTITY_KINDS(BRIM_STORAGE_MEMBER_)
};

struct TaskStorage {
    s64 count = 0;
    TASK_KINDS(BRIM_STORAGE_MEMBER_)
};

// Orders are held one by one by their exchanges; this storage exists for the family's rule and
// is only ever reset.
struct OrderStorage {
    s64 count = 0;
    ORDER_KINDS(BRIM_STORAGE_MEMBER_)
};

// The bucket array of kind K in its family's storage.
template <class K>
struct StorageArray;

#define BRIM_BLOCK_STORAGE_ARRAY_(C, E, l)                                      \
    template <>                                                                 \
    struct StorageArray<C> {                                                    \
        using Storage = BlockStorage;                                           \
        static KindArray<C>& of(BlockStorage& s) { return s._##l; }            \
    };
#define BRIM_ENTITY_STORAGE_ARRAY_(C, E, l)                                     \
    template <>                                                                 \
    struct StorageArray<C> {                                                    \
        using Storage = EntityStorage;                                          \
        static KindArray<C>& of(EntityStorage& s) { return s._##l; }           \
    };
#define BRIM_TASK_STORAGE_ARRAY_(C, E, l)                                       \
    template <>                                                                 \
    struct StorageArray<C> {                                                    \
        using Storage = TaskStorage;                                            \
        static KindArray<C>& of(TaskStorage& s) { return s._##l; }             \
    };
#define BRIM_ORDER_STORAGE_ARRAY_(C, E, l)                                      \
    template <>                                                                 \
    struct StorageArray<C> {                                                    \
        using Storage = OrderStorage;                                           \
        static KindArray<C>& of(OrderStorage& s) { return s._##l; }            \
    };
BLOCK_KINDS(BRIM_BLOCK_STORAGE_ARRAY_)
ENTITY_KINDS(BRIM_ENTITY_STORAGE_ARRAY_)
TASK_KINDS(BRIM_TASK_STORAGE_ARRAY_)
ORDER_KINDS(BRIM_ORDER_STORAGE_ARRAY_)

template <class K>
KindArray<K>& storage_array(typename StorageArray<K>::Storage& storage) {
    return StorageArray<K>::of(storage);
}
template <class K>
const KindArray<K>& storage_array(const typename StorageArray<K>::Storage& storage) {
    return StorageArray<K>::of(const_cast<typename StorageArray<K>::Storage&>(storage));
}

// Adds a copy of the record, class references included, to its kind's array; `count` + 1.
// Never fails: the result is the stored record.
template <class K>
K* storage_add(typename StorageArray<K>::Storage& storage, const K& record) {
    K* stored = storage_array<K>(storage).add(record).record;
    ++storage.count;
    if constexpr (requires { storage.notices; }) raise_notice(storage.notices);
    return stored;
}

template <class K>
K* block_storage_add(BlockStorage& storage, const K& record) {
    return storage_add<K>(storage, record);
}
template <class K>
K* entity_storage_add(EntityStorage& storage, const K& record) {
    return storage_add<K>(storage, record);
}
template <class K>
K* task_storage_add(TaskStorage& storage, const K& record) {
    return storage_add<K>(storage, record);
}

// The first occupied record of kind K with the id, searching that kind's array only.
template <class K>
K* find_block_in_storage_by_id_typed(BlockStorage& storage, block_id id) {
    return storage_array<K>(storage).find_first([&](const K& record) { return record.id == id; });
}

// The first occupied record with the id over the family's kinds in enum order, or null.
Block* find_block_in_storage(BlockStorage& storage, block_id id);
Entity* find_entity_in_storage(EntityStorage& storage, entity_id id);
Task* find_task_in_storage(TaskStorage& storage, task_id id);

// Removes the first occupied record with the id; `count` - 1 unless already 0. False when no
// record has the id.
bool remove_entity_from_storage(EntityStorage& storage, entity_id id);
bool remove_task_from_storage(TaskStorage& storage, task_id id);

// Resets every array of the storage (every record destroyed, every bucket released); `count` 0,
// every notice raised.
void reset_block_storage(BlockStorage& storage);
void reset_entity_storage(EntityStorage& storage);
void reset_task_storage(TaskStorage& storage);
void reset_order_storage(OrderStorage& storage);
