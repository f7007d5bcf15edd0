// The dirty id queues: ids of objects that the next frame flush writes.
#include "game/server/database_dirty.h"

#include "game/block/block.h"
#include "game/chunk.h"

DirtyIdQueues db_take_dirty_queues() {
    DirtyIdQueues taken;
    std::lock_guard lock(dirty_queue_mutex);
    taken.task_ids.swap(dirty_task_ids);
    taken.stockpile_ids.swap(dirty_stockpile_ids);
    taken.entity_ids.swap(dirty_entity_ids);
    taken.block_ids.swap(dirty_block_ids);
    return taken;
}

// The live lookups (get_task, get_block_raw, get_entity_raw, stockpiles_by_id) come with the
// tasks, the object model and the stockpiles; until then no live object is found and the
// pipeline sends the statement again instead.
bool db_requeue_mark_live_object(std::string_view table, u64 object_id) {
    if (table == "blocks") {
        // A block that has left memory is not found: its tombstone or delete goes again as sent.
        Block* block = get_block_raw(block_id(object_id));
        if (!block) return false;
        block_mark_persist_dirty(block);
        return true;
    }
    return false;
}
