#include "game/server/frame_flush.h"

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/block/exchange.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/entity.h"
#include "game/generated_ids.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/server/block_rows.h"
#include "game/server/database.h"
#include "game/server/database_dirty.h"
#include "game/server/database_pipeline.h"
#include "game/server/entity_rows.h"
#include "game/server/item_rows.h"
#include "game/server/replication.h"
#include "game/server/stockpile_rows.h"
#include "game/server/task_rows.h"
#include "game/stockpile.h"
#include "game/task/task.h"

namespace {

// What became of one write.
enum class Written : u8 {
    SUBMITTED,      // the statement joined the batch
    NOT_SUBMITTED,  // the pipeline did not take it: try again next flush
    REFUSED,        // the writer refused the row before any statement: trying again cannot help
};

// Runs one writer (a callable giving its ok flag) and tells the three outcomes apart by the
// pipeline's count of refused statements.
template <class Write>
Written attempt(Write&& write) {
    s64 refused_before = main_db.refused_sends;
    if (write()) return Written::SUBMITTED;
    return main_db.refused_sends != refused_before ? Written::NOT_SUBMITTED : Written::REFUSED;
}

bool block_should_persist(const Block& block) { return block.owner_id != 0 || is_generated_block_id(block.id); }

// After an outcome other than SUBMITTED: a refused row's flag is cleared, a row not taken keeps
// its flag and its id goes back to its queue (the mark queues an id only when the flag is set
// anew, so the flush has to put it back itself).
template <class Id>
void keep_or_drop(Written outcome, bool& flag, std::vector<Id>& queue, Id id) {
    if (outcome == Written::REFUSED)
        dirty_flag_clear(flag);
    else
        dirty_queue_append(queue, id);
}

void flush_entities(const std::vector<entity_id>& ids, DbFlushStats& stats) {
    for (entity_id id : ids) {
        Entity* entity = get_entity_raw(id);
        if (!entity || has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
        if (!entity_should_persist(entity) || !entity->persist_dirty) continue;
        Written outcome = attempt([&] { return db_upsert_entity(main_db, *entity).ok; });
        if (outcome != Written::SUBMITTED) {
            keep_or_drop(outcome, entity->persist_dirty, dirty_entity_ids, id);
            continue;
        }
        dirty_flag_clear(entity->persist_dirty);
        entity->db_saved = true;
        entity->last_persist_time = server_uptime;
        stats.entities += 1;
    }
}

void flush_blocks(const std::vector<block_id>& ids, DbFlushStats& stats) {
    for (block_id id : ids) {
        Block* block = get_block_raw(id);
        if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) continue;
        if (!block_should_persist(*block) || !block->persist_dirty) continue;
        Written outcome = attempt([&] {
            return block->owner_id != 0 ? db_upsert_block_row(main_db, *block, false, false).ok
                                        : db_upsert_generated_block_override(main_db, *block).ok;
        });
        if (outcome != Written::SUBMITTED) {
            keep_or_drop(outcome, block->persist_dirty, dirty_block_ids, id);
            continue;
        }
        dirty_flag_clear(block->persist_dirty);
        block->db_saved = true;
        stats.blocks += 1;
    }
}

void flush_stockpiles(const std::vector<stockpile_id>& ids, DbFlushStats& stats) {
    for (stockpile_id id : ids) {
        auto found = stockpiles_by_id.find(id);
        if (found == stockpiles_by_id.end() || !found->second.db_dirty) continue;
        Stockpile& stockpile = found->second;
        Written outcome = attempt([&] {
            return db_upsert_stockpile(main_db, stockpile).ok && db_replace_stockpile_slots(main_db, stockpile).ok;
        });
        if (outcome != Written::SUBMITTED) {
            keep_or_drop(outcome, stockpile.db_dirty, dirty_stockpile_ids, id);
            continue;
        }
        dirty_flag_clear(stockpile.db_dirty);
        stockpile.db_saved = true;
        stats.stockpiles += 1;
    }
}

void flush_tasks(const std::vector<task_id>& ids, DbFlushStats& stats) {
    for (task_id id : ids) {
        Task* task = get_task(id);
        // A finished task's row leaves with the task: it is not written again.
        if (!task || !task->db_dirty || task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED)
            continue;
        Written outcome = attempt([&] { return db_upsert_task(main_db, task).ok; });
        if (outcome != Written::SUBMITTED) {
            keep_or_drop(outcome, task->db_dirty, dirty_task_ids, id);
            continue;
        }
        dirty_flag_clear(task->db_dirty);
        task->db_saved = true;
        stats.tasks += 1;
    }
}

// A group's entities, when its notice is up: the DESTROYED ones join the list. The notice stays
// up while any is found, since one whose delete is not taken stays for the next flush.
void collect_destroyed_entities(ChunkGroup& group, std::vector<DestroyedEntity>& destroyed) {
    if (!take_notice(group.entities.notices, NOTICE_FLUSH)) return;
    size_t before = destroyed.size();
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(group.entities).for_each([&](K& entity) {
            if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) destroyed.push_back({&group, &entity});
        });
    });
    if (destroyed.size() != before) raise_notice(group.entities.notices, NOTICE_FLUSH);
}

// One pool's stacks in index order; true when one is left for a later flush (DESTROYED, or a
// write the pipeline did not take).
bool collect_item_storage(std::vector<ItemStack>& stacks, std::vector<item_id>& destroyed, DbFlushStats& stats) {
    bool left = false;
    for (ItemStack& stack : stacks) {
        if (has_flag(stack.state, ITEM_STATE::DESTROYED)) {
            destroyed.push_back(stack.id);
            left = true;
            continue;
        }
        if (!stack.db_dirty) continue;
        Written outcome = attempt([&] { return db_upsert_item(main_db, &stack).ok; });
        if (outcome == Written::NOT_SUBMITTED) {
            left = true;
            continue;
        }
        stack.db_dirty = false;
        if (outcome == Written::REFUSED) continue;
        stack.db_saved = true;
        stats.items += 1;
    }
    return left;
}

// A chunk's blocks: the DESTROYED ones when its notice is up (which stays up while any is
// found), and its exchanges, all of them, every flush.
void collect_chunk_blocks(Chunk& chunk, FlushWalk& walk) {
    if (take_notice(chunk.blocks.notices, NOTICE_FLUSH)) {
        size_t before = walk.blocks.size();
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(chunk.blocks).for_each([&](K& block) {
                if (has_flag(block.state, BLOCK_STATE::DESTROYED)) walk.blocks.push_back({block.id, block.pos});
                if constexpr (std::is_same_v<K, Exchange>) walk.exchanges.push_back(&block);
            });
        });
        if (walk.blocks.size() != before) raise_notice(chunk.blocks.notices, NOTICE_FLUSH);
        return;
    }
    const KindArray<Exchange>& exchanges = storage_array<Exchange>(chunk.blocks);
    if (exchanges.empty()) return;
    exchanges.for_each([&](Exchange& exchange) { walk.exchanges.push_back(&exchange); });
}

// A stack whose delete the pipeline did not take stays in its pool, DESTROYED, for the next
// flush: leaving memory without its delete would bring it back at the next start.
void remove_destroyed_stacks(const std::vector<item_id>& ids, DbFlushStats& stats) {
    for (item_id id : ids) {
        ItemStack* stack = get_item_raw(id);
        if (!stack) continue;
        if (stack->db_saved) {
            Written outcome = attempt([&] { return db_delete_item(main_db, id).ok; });
            if (outcome == Written::NOT_SUBMITTED) continue;
            if (outcome == Written::SUBMITTED) stats.deletes += 1;
        } else {
            stats.never_submitted_deletes += 1;
        }
        send_replication_destroy_item(stack);
        (void)remove_item_from_owner(id);
    }
}

void remove_destroyed_blocks(const std::vector<DestroyedBlock>& blocks, DbFlushStats& stats) {
    for (const DestroyedBlock& destroyed : blocks) {
        Block* block = get_block_from_chunk_raw(destroyed.pos, destroyed.id);
        if (!block) continue;
        send_replication_destroy_block(*block);
        if (block->db_saved || is_generated_block_id(block->id)) {
            // The delete or tombstone joins the batch; one that cannot goes to the block row
            // retry list.
            stats.deletes += 1;
            (void)destroy_block_from_chunk(destroyed.pos, destroyed.id, BlockRowChange::SUBMIT);
        } else {
            stats.never_submitted_deletes += 1;
            (void)destroy_block_from_chunk(destroyed.pos, destroyed.id, BlockRowChange::LEAVE);
        }
    }
}

void remove_destroyed_entities(const std::vector<DestroyedEntity>& entities, DbFlushStats& stats) {
    for (const DestroyedEntity& destroyed : entities) {
        Entity* entity = destroyed.entity;
        if (entity->db_saved || is_generated_entity_id(entity->id)) {
            // Not taken: the entity stays, destroyed, and the next flush collects it again.
            if (attempt([&] { return db_delete_entity(main_db, entity->id).ok; }) != Written::SUBMITTED) continue;
            stats.deletes += 1;
        } else {
            stats.never_submitted_deletes += 1;
        }
        (void)finalize_entity_removal(destroyed.group, entity);
    }
}

}  // namespace

void db_flush_dirty_queues(DbFlushStats& stats) {
    DirtyIdQueues taken = db_take_dirty_queues();
    flush_entities(taken.entity_ids, stats);
    flush_blocks(taken.block_ids, stats);
    flush_stockpiles(taken.stockpile_ids, stats);
    flush_tasks(taken.task_ids, stats);
}

void db_collect_item_storage(std::vector<ItemStack>& stacks, std::vector<item_id>& destroyed, DbFlushStats& stats) {
    (void)collect_item_storage(stacks, destroyed, stats);
}

void db_walk_flush_objects(FlushWalk& walk, DbFlushStats& stats) {
    for (ChunkGroup* group : tilemap.active_groups) {
        collect_destroyed_entities(*group, walk.entities);
        ItemPool& pool = group->item_pool;
        if (take_notice(pool.notices, NOTICE_FLUSH) && collect_item_storage(pool.stacks, walk.stacks, stats))
            raise_notice(pool.notices, NOTICE_FLUSH);
    }
    tilemap.chunk_storage.for_each([&](Chunk& chunk) { collect_chunk_blocks(chunk, walk); });
}

void db_flush_frame() {
    if (!main_db.connection || !main_db.pipeline_active) return;
    main_db.frame_flush_active = true;
    DbFlushStats stats;
    FlushWalk walk;

    // While the backlog gate is closed the marked objects stay flagged and queued for a later
    // frame, so that a world that marks faster than the database writes (or a lost connection)
    // cannot grow the unsent statements without bound.
    if (!db_frame_backlog_full(main_db)) db_flush_dirty_queues(stats);

    // Everything is collected before anything is removed, so that no removal disturbs a walk.
    // Collecting a block has no effect of its own, so handing the exchanges over after the
    // walk keeps every effect in the order of a walk that calls them as it meets them.
    db_walk_flush_objects(walk, stats);
    for (Exchange* exchange : walk.exchanges) db_flush_exchange(*exchange, stats);

    remove_destroyed_stacks(walk.stacks, stats);
    (void)retry_block_row_removals();
    remove_destroyed_blocks(walk.blocks, stats);
    remove_destroyed_entities(walk.entities, stats);

    if (stats.sum() > 0)
        log_verbose(TOPIC_DATABASE,
                    "db frame flush stockpiles=% tasks=% entities=% items=% blocks=% asks=% bids=% transactions=% "
                    "deletes=% never_submitted_deletes=%",
                    stats.stockpiles, stats.tasks, stats.entities, stats.items, stats.blocks, stats.asks, stats.bids,
                    stats.transactions, stats.deletes, stats.never_submitted_deletes);

    // Statements queued earlier in the frame are closed by this sync too.
    if (!db_async_sync_frame(main_db)) log_error(TOPIC_DATABASE, "db frame flush could not submit pipeline sync");
    db_async_pump(main_db);
    main_db.frame_flush_active = false;
}
