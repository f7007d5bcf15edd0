// The dirty id queues: ids of objects that the next frame flush writes.
#include "game/server/database_dirty.h"

#include "game/block/block.h"
#include "game/block/exchange.h"
#include "game/chunk.h"
#include "game/entity/entity.h"
#include "game/stockpile.h"
#include "game/task/task.h"

DirtyIdQueues db_take_dirty_queues() {
    DirtyIdQueues taken;
    std::lock_guard lock(dirty_queue_mutex);
    taken.task_ids.swap(dirty_task_ids);
    taken.stockpile_ids.swap(dirty_stockpile_ids);
    taken.entity_ids.swap(dirty_entity_ids);
    taken.block_ids.swap(dirty_block_ids);
    return taken;
}

// A failed upsert of a live object is requeued by marking the object, so that the next frame
// flush writes its current state. For an object no longer in memory the pipeline sends the
// statement again as it was.
bool db_requeue_mark_live_object(std::string_view table, u64 object_id) {
    if (table == "tasks") {
        // Held across the mark: the finalisation may remove the task meanwhile otherwise.
        std::lock_guard guard(task_system_mutex);
        Task* task = get_task(task_id(object_id));
        if (!task) return false;
        task_mark_db_dirty(task);
        return true;
    }
    if (table == "blocks") {
        // A block that has left memory is not found: its tombstone or delete goes again as sent.
        Block* block = get_block_raw(block_id(object_id));
        if (!block) return false;
        block_mark_persist_dirty(block);
        return true;
    }
    if (table == "entities") {
        Entity* entity = get_entity_raw(entity_id(object_id));
        if (!entity) return false;
        entity_mark_persist_dirty(entity);
        return true;
    }
    // A lost order insert: the live order gets a new one from the next frame flush.
    if (table == "ask_orders") return exchange_requeue_order_insert(false, object_id);
    if (table == "bid_orders") return exchange_requeue_order_insert(true, object_id);
    // A slot row is keyed by its stockpile's id.
    if (table == "stockpiles" || table == "stockpile_slots") {
        auto found = stockpiles_by_id.find(stockpile_id(object_id));
        if (found == stockpiles_by_id.end()) return false;
        stockpile_mark_db_dirty(&found->second);
        return true;
    }
    return false;
}
