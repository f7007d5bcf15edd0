#include "game/server/persistence_passes.h"

#include <algorithm>
#include <type_traits>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/generated_ids.h"
#include "game/object_kinds.h"
#include "game/server/block_rows.h"
#include "game/server/database.h"
#include "game/server/entity_rows.h"

namespace {

// The bushes one checkpoint pass flags at most, and how long a bush waits between two writes.
constexpr s64 CHECKPOINT_MARKS_PER_PASS = 8;
constexpr f64 CHECKPOINT_INTERVAL_SECONDS = 5.0;

s64 checkpoint_cursor = 0;

// Every live block in the order of the global block index: resident chunks in storage order,
// each chunk's kinds in BLOCK_TYPE order, each kind in bucket and slot order.
template <class F>
void for_each_live_block(F&& f) {
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(chunk.blocks).for_each([&](K& block) {
                if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) f(block);
            });
        });
    });
}

// Every live entity of the active groups, in activation order, kinds Cow, Brimlet, Pig.
template <class F>
void for_each_live_entity(F&& f) {
    for (ChunkGroup* group : tilemap.active_groups) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](K& entity) {
                if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) f(entity);
            });
        });
    }
}

// An owned block's row when it is forced or flagged; a world-owned block with a generated id
// only when flagged (its override row); any other block has no row.
bool persist_block(Block& block, bool force) {
    if (!main_db.connection) return false;
    DbRowWrite written;
    if (block.owner_id != 0) {
        if (!force && !block.persist_dirty) return false;
        written = db_upsert_block(main_db, block);
    } else if (is_generated_block_id(block.id)) {
        if (!block.persist_dirty) return false;
        written = db_upsert_generated_block_override(main_db, block);
    } else {
        return false;
    }
    if (!written.ok) {
        log_error(TOPIC_DATABASE, "block.persist failed id=% type=% owner=% pos=% error=%", block.id,
                  block.block_type, block.owner_id, block.pos, written.error);
        return false;
    }
    // A deferred write keeps the flag for the frame flush, which writes the row and then
    // counts it saved. A row written now is saved already: a later removal must delete it.
    if (!written.deferred) {
        dirty_flag_clear(block.persist_dirty);
        block.db_saved = true;
    }
    return true;
}

bool persist_entity(Entity& entity, bool force) {
    if (!main_db.connection || !entity_should_persist(&entity)) return false;
    if (!force && !entity.persist_dirty) return false;
    DbRowWrite written = db_upsert_entity(main_db, entity);
    if (!written.ok) {
        log_error(TOPIC_DATABASE, "entity.persist failed id=% type=% owner=% error=%", entity.id, entity.entity_type,
                  entity.owner_id, written.error);
        return false;
    }
    if (!written.deferred) {
        dirty_flag_clear(entity.persist_dirty);
        entity.db_saved = true;
        entity.last_persist_time = server_uptime;
    }
    return true;
}

// Stamps a generated block on first sight; flags a GROWING bush whose stamp is at least 5 s old
// and stamps it again. Other kinds are only stamped: generation makes them as they stay until
// something else writes them.
template <class K>
bool mark_generated_block_checkpoint(K& block, f64 now) {
    if (!is_generated_block_id(block.id) || has_flag(block.state, BLOCK_STATE::DESTROYED) || block.persist_dirty)
        return false;
    if (block.last_generated_checkpoint_time == 0) {
        block.last_generated_checkpoint_time = now;
        return false;
    }
    if constexpr (std::is_same_v<K, Bush>) {
        if (now - block.last_generated_checkpoint_time >= CHECKPOINT_INTERVAL_SECONDS &&
            block.bushstate == BUSH_STATE::GROWING) {
            block_mark_persist_dirty(&block);
            block.last_generated_checkpoint_time = now;
            return true;
        }
    }
    return false;
}

// Whether the checkpoint could stamp or mark a block of a chunk with this summary now: a
// generated block never stamped, or a growing bush stamped long enough ago. Every other bush is
// stamped later than the oldest one, and the difference of doubles falls as the stamp grows, so
// none of them can pass the interval test when the oldest does not.
bool may_stamp_or_mark(const ChunkCheckpointSummary& summary, f64 now) {
    return summary.unstamped ||
           (summary.growing_bush && now - summary.oldest_growing_stamp >= CHECKPOINT_INTERVAL_SECONDS);
}

// The chunk's blocks one by one, as the plain walk over the whole world meets them (`index`
// counting on), and its summary learned anew from what they are afterwards. The summary looks
// at DESTROYED and flagged blocks too: a DESTROYED bit may be cleared, and the frame flush
// clears a written block's flag without a notice.
void checkpoint_chunk(Chunk& chunk, s64 start, s64 end, s64& marked, s64& next_index, f64 now, s64& index) {
    ChunkCheckpointSummary summary;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(chunk.blocks).for_each([&](K& block) {
            if (!has_flag(block.state, BLOCK_STATE::DESTROYED)) {
                bool in_range = index >= start && (end < 0 || index < end);
                if (in_range && marked < CHECKPOINT_MARKS_PER_PASS && mark_generated_block_checkpoint(block, now)) {
                    ++marked;
                    next_index = index + 1;
                }
                ++index;
                ++summary.live;
            }
            if (!is_generated_block_id(block.id)) return;
            if (block.last_generated_checkpoint_time == 0) {
                summary.unstamped = true;
                return;
            }
            if constexpr (std::is_same_v<K, Bush>) {
                if (block.bushstate != BUSH_STATE::GROWING) return;
                if (!summary.growing_bush || block.last_generated_checkpoint_time < summary.oldest_growing_stamp)
                    summary.oldest_growing_stamp = block.last_generated_checkpoint_time;
                summary.growing_bush = true;
            }
        });
    });
    chunk.checkpoint = summary;
}

}  // namespace

// One walk over the live blocks in the order of the global block index: the blocks with an index
// in [start, end) (no end when `end` is below 0) take part while fewer than 8 are marked. A chunk
// whose summary is good and in which no block can take part is passed over with its count of
// live blocks. The number of live blocks.
s64 checkpoint_generated_blocks_range(s64 start, s64 end, s64& marked, s64& next_index, f64 now) {
    s64 index = 0;
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        const ChunkCheckpointSummary& summary = chunk.checkpoint;
        if (!take_notice(chunk.blocks.notices, NOTICE_CHECKPOINT)) {
            bool in_range = index + summary.live > start && (end < 0 || index < end);
            if (!in_range || marked >= CHECKPOINT_MARKS_PER_PASS || !may_stamp_or_mark(summary, now)) {
                index += summary.live;
                return;
            }
        }
        checkpoint_chunk(chunk, start, end, marked, next_index, now, index);
    });
    return index;
}

void fill_persistence_outbox(WorldOutbox& outbox) {
    outbox.persist_block_if_needed = persist_block;
    outbox.persist_entity_if_needed = persist_entity;
}

s64 persist_dirty_blocks(bool force) {
    if (!main_db.connection) return 0;
    s64 rows = 0;
    for_each_live_block([&](Block& block) { rows += persist_block(block, force) ? 1 : 0; });
    if (rows > 0 || force) log_info(TOPIC_DATABASE, "block.persist flush force=% rows=%", force, rows);
    return rows;
}

s64 persist_dirty_entities(bool force) {
    if (!main_db.connection) return 0;
    s64 rows = 0;
    for_each_live_entity([&](Entity& entity) { rows += persist_entity(entity, force) ? 1 : 0; });
    if (rows > 0 || force) log_info(TOPIC_DATABASE, "entity.persist flush force=% rows=%", force, rows);
    return rows;
}

bool db_has_checkpoint_backpressure() {
    if (!main_db.pipeline_active) return false;
    return main_db.unsynced_count > 0 || db_pending_count(main_db) > 0;
}

s64 checkpoint_generated_blocks() {
    if (!main_db.connection || db_has_checkpoint_backpressure()) return 0;
    f64 now = server_uptime;
    s64 marked = 0;
    s64 next_index = checkpoint_cursor;
    s64 total = checkpoint_generated_blocks_range(checkpoint_cursor, -1, marked, next_index, now);
    if (total > 0 && marked < CHECKPOINT_MARKS_PER_PASS && checkpoint_cursor > 0)
        (void)checkpoint_generated_blocks_range(0, std::min(checkpoint_cursor, total), marked, next_index, now);
    checkpoint_cursor = next_index < total ? next_index : 0;
    if (marked > 0)
        log_verbose(TOPIC_DATABASE, "generated_block.checkpoint marked=% cursor=% total=%", marked,
                    checkpoint_cursor, total);
    return marked;
}

s64 generated_block_checkpoint_cursor() { return checkpoint_cursor; }
void set_generated_block_checkpoint_cursor(s64 cursor) { checkpoint_cursor = cursor; }
