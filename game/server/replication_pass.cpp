/*
 * Turns dirty flags on tasks, entities, blocks and item stacks into UPDATE packets and database
 * writes. send_replication_update walks the storages and hands objects to the flush functions,
 * which return at once on a clean object and otherwise send or queue the update, arrange
 * persistence and clear the flag. Entity records gather in batches that live for one pass and go
 * out after the entity walk. Carried slots then follow their carriers, which can set further stack
 * flags before the stack walk at the end.
 */
#include "game/server/replication_pass.h"

#include <enet/enet.h>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/connections.h"
#include "game/server/database.h"
#include "game/server/item_rows.h"
#include "game/replication_packets.h"
#include "game/stockpile.h"
#include "game/task/task.h"

namespace {

// An entity written less than this long ago is only marked; the frame flush writes it anyway
// while pipelined.
constexpr f64 ENTITY_PERSIST_INTERVAL = 10.0;

// The kind byte precedes the record because the object type alone, TASK or BLOCK, does not tell a
// reader which concrete K follows.
template <class K>
void write_update_entry(Packet& packet, OBJECT_TYPE object, const K& record) {
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, object);
    packet_write(packet, u8(ClassKind<K>::kind));
    packet_write(packet, record);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The update senders

template <class K>
    requires std::is_base_of_v<Task, K>
void send_replication_update_task(const K& task) {
    Packet packet;
    write_update_entry(packet, OBJECT_TYPE::TASK, task);
    packet_broadcast(packet);
}

template <class K>
void send_replication_update_block(const K& block) {
    Packet packet;
    write_update_entry(packet, OBJECT_TYPE::BLOCK, block);
    (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(block.pos, 0));
}

void send_replication_update_item(const ItemStack* stack) {
    if (!stack) {
        log_warning(TOPIC_ITEMS, "item.replication update failed: null stack");
        return;
    }
    // Spans the slot lookup, the write and the owner lookup, so other holders of this lock cannot
    // change the slot halfway. The stack walk arrives here with the mutex already held by the same
    // thread, so it has to be a recursive one.
    std::lock_guard lock(item_pools_mutex);
    const ItemSlot* slot = get_item_slot(stack->id);
    if (!slot) {
        log_warning(TOPIC_ITEMS, "item.replication update failed: missing slot stack=% type=%", stack->id,
                    stack->item_type);
        return;
    }
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
    packet_write(packet, *stack);
    packet_write(packet, *slot);
    ItemOwnerLookup owner = get_item_owner(stack->id);
    if (owner.found && owner.owner.kind == OWNER_KIND::ENTITY)
        packet_broadcast(packet);
    else
        (void)packet_send_to_chunk_subscribers(packet, tile_to_chunk(slot->pos, 0));
}

// ---------------------------------------------------------------------------------------------
// The flushes

template <class K>
    requires std::is_base_of_v<Task, K>
void flush_dirty_task(K& task) {
    if (!task.dirty) return;
    send_replication_update_task(task);
    DbResult written = db_upsert_task(task);
    if (!written.ok) log_error(TOPIC_TASKS, "flush_dirty_task persist failed id=% error=%", task.id, written.error);
    // Cleared even when the row write failed: this function tries the row again only after
    // something sets the flag anew.
    task.dirty = false;
}

template <class K>
void flush_dirty_entity(K& entity, EntityUpdateBatchList& batches, EntityReplicationStats& stats) {
    if (!entity.dirty) return;
    queue_entity_update(batches, stats, entity);
    if (entity_should_persist(&entity)) {
        entity_mark_persist_dirty(&entity);
        if (main_db.connection) {
            f64 now = server_uptime;
            // A last_persist_time of 0 makes the entity due at once. Otherwise, after a write at
            // 95, a pass at 104 sees 9 and leaves only the mark, while a pass at 105 sees 10 and
            // asks for the write.
            if (entity.last_persist_time == 0 || now - entity.last_persist_time >= ENTITY_PERSIST_INTERVAL)
                (void)persist_entity_if_needed(entity, false);
        }
    }
    entity.dirty = false;
}

template <class K>
void flush_dirty_block(K& block) {
    if (!block.dirty) return;
    send_replication_update_block(block);
    // A block whose owner_id is 0 is still replicated, but gets no persist mark here.
    if (block.owner_id != 0) block_mark_persist_dirty(&block);
    block.dirty = false;
}

// The sender reports nothing back: a stack without a slot logs a warning there, yet its row is
// still written and its flag cleared here.
void flush_dirty_item(ItemStack& stack) {
    if (!stack.dirty) return;
    send_replication_update_item(&stack);
    // A world without a database keeps no rows, as the world's own writes see it.
    DbResult written = main_db.connection ? db_upsert_item(main_db, &stack) : DbResult{true, {}};
    if (!written.ok) log_error(TOPIC_ITEMS, "flush_dirty_item persist failed stack=% error=%", stack.id, written.error);
    stack.dirty = false;
}

void sync_entity_item_positions(Entity* entity) {
    if (!entity) return;
    world_tile tile = world_to_tile(entity->p, 0);
    std::lock_guard lock(item_pools_mutex);
    for (ItemSlot& slot : entity->item_slots.slots) {
        // Skipping equal positions keeps a carrier that stays within one tile from dirtying its
        // stacks on every pass.
        if (slot.pos == tile) continue;
        slot.pos = tile;
        if (ItemStack* stack = slot_get_stack(&slot)) stack->dirty = true;
    }
}

// The template bodies live in this source file, so other translation units can link only to
// instances created here. Expanding over the kind table gives a newly added kind its instances
// too.
#define BRIM_PASS_TASK_INSTANCES_(C, E, l)                  \
    template void send_replication_update_task<C>(const C&); \
    template void flush_dirty_task<C>(C&);
TASK_KINDS(BRIM_PASS_TASK_INSTANCES_)
#undef BRIM_PASS_TASK_INSTANCES_
#define BRIM_PASS_BLOCK_INSTANCES_(C, E, l)                   \
    template void send_replication_update_block<C>(const C&); \
    template void flush_dirty_block<C>(C&);
BLOCK_KINDS(BRIM_PASS_BLOCK_INSTANCES_)
#undef BRIM_PASS_BLOCK_INSTANCES_
#define BRIM_PASS_ENTITY_INSTANCES_(C, E, l) \
    template void flush_dirty_entity<C>(C&, EntityUpdateBatchList&, EntityReplicationStats&);
ENTITY_KINDS(BRIM_PASS_ENTITY_INSTANCES_)
#undef BRIM_PASS_ENTITY_INSTANCES_

// ---------------------------------------------------------------------------------------------
// The pass

namespace {

// Passes each entity as its concrete K, so a generic callback can reach flush_dirty_entity for
// that kind, while a callback taking Entity& gets the base.
template <class F>
void for_each_live_entity(ChunkGroup& group, F&& f) {
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(group.entities).for_each([&](K& entity) {
            if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) f(entity);
        });
    });
}

}  // namespace

void send_replication_update() {
    EntityReplicationStats stats;
    EntityUpdateBatchList batches;

    for (Player& player : players.records) {
        TaskStorage* tasks = task_manager_storage(player.task_manager);
        if (!tasks) continue;
        TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(*tasks).for_each([](K& task) { flush_dirty_task(task); });
        });
    }

    for (ChunkGroup* group : tilemap.active_groups)
        for_each_live_entity(*group, [&](auto& entity) { flush_dirty_entity(entity, batches, stats); });
    // The entities' flags are already cleared, so a record left in a batch would stay unsent until
    // its entity is marked dirty again.
    for (EntityUpdateBatch& batch : batches) flush_entity_update_batch(&batch, stats);
    if (stats.records > 0)
        log_verbose(TOPIC_PERF,
                    "entity.replication batches entities=% records=% packets=% bytes=% max_packet_bytes=% fanout=% "
                    "size_flushes=% oversized=%",
                    stats.entities, stats.records, stats.packets, stats.bytes, stats.max_packet_bytes, stats.fanout,
                    stats.size_flushes, stats.oversized);

    // Visits live entities whether or not they were dirty, since the slot comparison alone decides
    // what moved. It has to precede the stack walk, which sends the stacks flagged here.
    for (ChunkGroup* group : tilemap.active_groups)
        for_each_live_entity(*group, [](Entity& entity) { sync_entity_item_positions(&entity); });

    tilemap.chunk_storage.for_each([](Chunk& chunk) {
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(chunk.blocks).for_each([](K& block) {
                if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) flush_dirty_block(block);
            });
        });
    });

    // Held until the function returns, so other holders of the lock cannot alter the pools during
    // the walk.
    std::lock_guard lock(item_pools_mutex);
    for (ChunkGroup* group : tilemap.active_groups)
        for (ItemStack& stack : group->item_pool.stacks)
            if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) flush_dirty_item(stack);
}

// Tests and clears no dirty flag, and the pass above does not call it: a caller has to send after
// changing a stockpile.
void send_replication_update_stockpile(const Stockpile& stockpile) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::STOCKPILE);
    write_stockpile_replication_body(packet, stockpile);
    packet_broadcast(packet);
}

void send_replication_update_stockpile(const Stockpile* stockpile) {
    if (stockpile) send_replication_update_stockpile(*stockpile);
}
