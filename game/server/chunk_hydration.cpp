/*
 * Turns finished generation jobs into live chunks on the main thread, then looks for loose logs to
 * haul, once per pre_update. A job that still matches its chunk goes through fixed steps: the
 * chunk joins a group, the generated animals are attached to that group, the blocks get ids, the
 * stored rows are read in, and only then does the chunk become READY and its waiting players get
 * snapshots. Query results move from the job to the readers one by one, and whatever no reader
 * took is cleared with the job. Each phase is timed for the performance log.
 */
#include "game/server/chunk_hydration.h"

#include <optional>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/block/exchange.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/item/item.h"
#include "game/item/item_pool.h"
#include "game/item/log.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/player.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_generation.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/entity_rows.h"
#include "game/server/item_rows.h"
#include "game/server/replication.h"
#include "game/stockpile.h"
#include "game/task.h"
#include "game/task/stockpile_haul_task.h"
#include "game/task/task_notify.h"
#include "game/task/task_repair.h"

namespace {

f64 elapsed_ms(f64 since) { return (perf_now() - since) * 1000.0; }

// The failure flag does not count: if every pointer is null, finalize_generated_chunk may query on
// the main connection.
bool has_any_result(const ChunkHydrationResults& results) {
    return results.generated_block_overrides || results.persisted_generated_entities || results.player_blocks ||
           results.entity_rows || results.item_rows;
}

// Hands the member's result to a reader: the reader clears it from then on.
PGresult* take(PGresult*& member) {
    PGresult* result = member;
    // Without this the job's cleanup would clear the same result a second time.
    member = nullptr;
    return result;
}

// Handles one animal from the job's storage. The id is settled first, because both the duplicate
// test and the stored row depend on it.
template <class K>
void integrate_generated(ChunkGroup* group, K& entity, const PGresult* persisted) {
    if (entity.id == 0) assign_generated_entity_id(entity);
    // An unowned animal whose id already has a stored row is not attached again, which would give
    // the same id twice. The worker has normally pruned these already; the test here also covers
    // storage that was not pruned.
    if (entity.owner_id == 0 && db_entity_result_contains_id(persisted, entity.id)) return;

    EntitySpawnResult attached = attach_entity_to_group(group, entity);
    if (!attached.ok) {
        log_error(TOPIC_CONTENT, "Failed to attach generated %: %", type_of<K>().name(),
                  enum_member_name(attached.error));
        return;
    }
    if (!main_db.connection || !entity_should_persist(&entity)) return;
    // A generated animal gets its row at once, so that a later start knows it was there.
    Entity* live = get_entity(attached.id);
    // The animal is looked up by the id that attaching returned, since the entity passed in lies
    // in the job's storage and goes away with the job.
    if (live && !has_flag(live->lifecycle_state, ENTITY_STATE::DESTROYED)) (void)persist_entity_if_needed(*live, true);
}

// The generated animals of the job, cows first, then worker units, then pigs.
void integrate_job_entities(ChunkGroup* group, ChunkGenerationJob& job) {
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(*job.entities).for_each([&](K& entity) {
            if (!has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED))
                integrate_generated_entity(group, entity, job.results.persisted_generated_entities);
        });
    });
}

struct CollectionTimes {
    f64 group = 0;
    f64 generated_entities = 0;
    f64 finalize = 0;
    f64 snapshot = 0;
    f64 cleanup = 0;
    f64 notify = 0;
};

// A job whose chunk is gone, was made again or no longer waits for it changes nothing.
bool job_matches_its_chunk(const ChunkGenerationJob& job) {
    // The chunk is looked up again by key and the job's pointer is only compared, not followed,
    // because the chunk may have been dropped. The serial is checked as well, since a chunk made
    // again could have the same key and even the same address.
    Chunk* chunk = get_chunk(job.key);
    return chunk == job.chunk && chunk_generation_matches(chunk, job.key, job.generation_serial) &&
           chunk->generation_state == ChunkGenerationState::GENERATING_TILES;
}

// Expects a job that has passed job_matches_its_chunk, and frees it before returning, so the
// caller must not use the job afterwards.
void integrate_job(ChunkGenerationJob& job, CollectionTimes& times) {
    Chunk* chunk = job.chunk;
    f64 now = perf_now();
    s64 entity_count = job.entities ? job.entities->count : 0;
    // For a job queued at 10.000 seconds, started at 10.020, finished at 10.050 and collected at
    // 10.060 this prints queue 20, worker 30, collect 10 and total 60 milliseconds.
    log_verbose(TOPIC_PERF,
                "chunk.timeline server_generation_complete key=% serial=% frame=% queue_ms=% worker_ms=% "
                "collect_ms=% total_ms=%",
                job.key, job.generation_serial, frame_counter.load(), (job.worker_started_at - job.queued_at) * 1000.0,
                (job.worker_finished_at - job.worker_started_at) * 1000.0, (now - job.worker_finished_at) * 1000.0,
                (now - job.queued_at) * 1000.0);
    log_verbose(TOPIC_CONTENT, "gen-complete: chunk % assigning group (entities=%)", chunk->key, entity_count);

    f64 phase = perf_now();
    // finalize_generated_chunk asserts this state. The group comes next because the animals are
    // attached to it.
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    add_chunk_to_a_group_or_make_a_new_one(*chunk);
    log_verbose(TOPIC_CONTENT, "gen-complete: chunk % -> group % (active=%)", chunk->key,
                chunk->group ? u64(chunk->group->id) : 0, s64(tilemap.active_groups.size()));
    times.group += elapsed_ms(phase);

    phase = perf_now();
    if (job.entities) {
        // Without the stored ids there is no telling which animals already have a row, and
        // attaching them all could duplicate saved ones. The whole set is left out, while the rest
        // of the chunk is still finished.
        if (job.results.persisted_generated_entities_failed)
            log_warning(TOPIC_CONTENT,
                        "Skipping generated entity integration for chunk % because persisted-id prefetch failed "
                        "(candidates=%)",
                        chunk->key, entity_count);
        else
            integrate_job_entities(chunk->group, job);
    }
    times.generated_entities += elapsed_ms(phase);

    phase = perf_now();
    finalize_generated_chunk(chunk, job.results);
    times.finalize += elapsed_ms(phase);

    phase = perf_now();
    // Set only after the stored rows are in, so a waiting player's first snapshot is queued from
    // the finished chunk and not from the bare generated one.
    chunk->generation_state = ChunkGenerationState::READY;
    for (player_id player : chunk->players_that_want_to_init) queue_chunk_snapshot(*chunk, player);
    times.snapshot += elapsed_ms(phase);

    phase = perf_now();
    log_verbose(TOPIC_CONTENT, "gen-complete: chunk % done (% players)", chunk->key,
                s64(chunk->players_that_want_to_init.size()));
    chunk->players_that_want_to_init.clear();
    // Also clears the persisted-id result, which no reader takes over. The reference is dangling
    // after this call, so the lines below must not use the job.
    free_chunk_generation_job(&job);
    times.cleanup += elapsed_ms(phase);

    phase = perf_now();
    // Runs after the build tasks were repaired, and for every player, since the chunk's tasks need
    // not belong to those who asked for the chunk.
    for (Player& player : players.records) notify_idle_brimlet_of_new_task(player);
    times.notify += elapsed_ms(phase);
}

// The first stockpile with room, lowest id first, of the owner: one player's units never fill
// another player's stockpile.
Stockpile* first_stockpile_with_room(player_id owner) {
    // The ids are compared instead of relying on the container's order: with stockpiles 7, 3 and 5
    // of one owner and 3 full, the result is 5. Null when none has room.
    Stockpile* best = nullptr;
    for (auto& [id, stockpile] : stockpiles_by_id)
        if (stockpile.owner_id == owner && stockpile.current < stockpile.capacity && (!best || id < best->id))
            best = &stockpile;
    return best;
}

// Sends one loose log stack lying at the slot to a stockpile of the nearest worker unit's
// owner; false when it stays where it is.
bool haul_loose_log(const ItemSlot& slot) {
    ItemStack* stack = slot_get_stack(&slot);
    if (!stack || stack->item_type != type_of<Log>()) return false;
    // A claimed or removed stack is looked at every frame: test it before the unit search.
    if (has_flag(stack->state, ITEM_STATE::DESTROYED) || has_flag(stack->state, ITEM_STATE::RESERVED)) return false;
    // The nearest unit decides whose stockpile is used; the distance to the stockpile plays no
    // part. An unowned log nearest to a unit of player 2 goes to player 2 even if player 1 has a
    // stockpile beside it.
    Brimlet* unit = get_closest_brimlet(slot.pos);
    if (!unit) return false;
    // As the search for goods does: only the owner's own stacks and the world's.
    if (stack->owner_id != 0 && stack->owner_id != unit->owner_id) return false;

    Stockpile* stockpile = first_stockpile_with_room(unit->owner_id);
    if (!stockpile) return false;
    StockpileTile free_tile = get_next_stockpile_tile(stockpile->id);
    // Room by count alone is not enough; the haul also needs a tile to deliver to.
    if (!free_tile.found) return false;
    Player* owner = get_player(unit->owner_id);
    if (!owner || !owner->task_manager) return false;

    // The task is made before anything is reserved, so a failure up to this point leaves both the
    // stack and the stockpile unchanged.
    Task* task = add_stockpilehaul_task(owner->task_manager, stack->id, stockpile->id, free_tile.tile, owner->id);
    if (!task) return false;
    ItemSlot reserved;
    reserved.owner = ItemOwner{OWNER_KIND::STOCKPILE, u64(stockpile->id)};
    reserved.pos = free_tile.tile;
    reserved.index = 0;
    // No stack lies here yet: the slot only holds the tile for the log on its way.
    reserved.stack_id = 0;
    reserved.state = ITEM_SLOT_STATE::RESERVED;
    reserved.pool_id = 0;
    reserved.pool_index = -1;
    (void)stockpile_set_slot(stockpile, reserved);
    // Adds the flag and keeps the others. The test at the top of this function then skips the
    // stack in later frames, so one log does not get a second haul task.
    stack->state = stack->state | ITEM_STATE::RESERVED;
    stack->dirty = true;
    send_replication_init_task_with_children(task);
    return true;
}

void haul_loose_logs() {
    // The task guard comes before the pools' (the creator takes it).
    std::lock_guard tasks(task_system_mutex);
    // Both locks are held for the whole walk, because haul_loose_log works with raw pointers to
    // stacks and slots.
    std::lock_guard lock(item_pools_mutex);
    for (ChunkGroup* group : tilemap.active_groups) {
        // A haul reserves a stockpile slot, which never changes the group's world slots.
        for (const ItemSlot& slot : group->world_item_slots.slots) (void)haul_loose_log(slot);
    }
}

}  // namespace

// One overload per kind makes the file-local template callable from outside. A kind added to
// EntityKinds needs its own overload, since integrate_job_entities calls this function for each
// kind in the list.
void integrate_generated_entity(ChunkGroup* group, Cow& entity, const PGresult* persisted) {
    integrate_generated(group, entity, persisted);
}
void integrate_generated_entity(ChunkGroup* group, Brimlet& entity, const PGresult* persisted) {
    integrate_generated(group, entity, persisted);
}
void integrate_generated_entity(ChunkGroup* group, Pig& entity, const PGresult* persisted) {
    integrate_generated(group, entity, persisted);
}

// Called on a worker thread by generate_chunk_async, so it must keep to the storage it is given
// and leave the live world alone. The ids must already be assigned.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* persisted) {
    if (!storage || !persisted) return 0;
    s64 removed = 0;
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        auto& array = storage_array<K>(*storage);
        for (auto it = array.begin(); it != array.end(); ++it) {
            K& entity = *it;
            // Owned animals are kept even if their id is stored, the same rule as in
            // integrate_generated.
            if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) || entity.owner_id != 0) continue;
            if (!db_entity_result_contains_id(persisted, entity.id)) continue;
            // Freeing a slot leaves the others where they are, so the walk goes on from here.
            array.remove(it.locator());
            // The array knows only its own kind, so the total over all kinds is kept by hand. With
            // 12 animals of which 3 are stored, the count ends at 9 and the function returns 3.
            --storage->count;
            ++removed;
        }
    });
    return removed;
}

// Takes a chunk that has its group and generated animals, and leaves its state for the caller to
// change. Results handed to a reader are null in the struct afterwards; the others stay with the
// job.
void finalize_generated_chunk(Chunk* chunk, ChunkHydrationResults& results) {
    BRIM_ASSERT(chunk, "finalize_generated_chunk without a chunk");
    BRIM_ASSERT(chunk->generation_state == ChunkGenerationState::FINALIZING,
                "finalize_generated_chunk: chunk % is in state %, not FINALIZING", chunk->key,
                chunk->generation_state);
    f64 t0 = perf_now();
    f64 barrier_begin_ms = 0, assign_ms = 0, overrides_ms = 0, blocks_ms = 0, repair_ms = 0, entities_ms = 0,
        items_ms = 0, exchanges_ms = 0, barrier_end_ms = 0;

    // Ids, stamps and stored rows change the chunk's blocks in place below.
    raise_notice(chunk->blocks.notices);

    f64 phase = perf_now();
    // Read once, so that all blocks stamped in this pass carry the same time.
    f64 checkpoint_time = server_uptime;
    // Runs before any stored row is read, so it covers the blocks that generation made.
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(chunk->blocks).for_each([&](K& block) {
            if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
            assign_generated_block_id(block);
            // Only an id from the generated range gets the stamp; a block with another id keeps
            // its own time.
            if (is_generated_block_id(block.id)) block.last_generated_checkpoint_time = checkpoint_time;
            register_block_in_chunk(block.id, tile_to_chunk(block.pos, 0));
        });
    });
    assign_ms = elapsed_ms(phase);

    // With the worker's results the main connection sends nothing. A chunk that comes with no
    // result at all reads its rows now, inside a synchronous barrier.
    bool allow_query = !has_any_result(results);
    // Optional, because the barrier is needed only when this function may query and the connection
    // is in pipeline mode.
    std::optional<DbSyncBarrier> barrier;
    if (main_db.connection && allow_query && main_db.pipeline_active) {
        phase = perf_now();
        barrier.emplace(main_db, "chunk hydration");
        barrier_begin_ms = elapsed_ms(phase);
        // Still pipelined: a statement sent now would break the batch, so nothing is read.
        if (!barrier->ok()) allow_query = false;
    }

    // Each reader runs only while the main connection still exists: one that loses it stops the
    // ones after it. A reader owns the result it is given.
    auto timed = [](f64& ms, auto&& step) {
        f64 start = perf_now();
        step();
        ms = elapsed_ms(start);
    };
    if (main_db.connection)
        timed(overrides_ms, [&] {
            db_apply_generated_block_overrides_for_chunk(main_db, chunk->key, take(results.generated_block_overrides),
                                                         allow_query);
        });
    if (main_db.connection) {
        timed(blocks_ms, [&] { db_read_blocks_for_chunk(main_db, chunk->key, take(results.player_blocks), allow_query); });
        // Follows the block reader, so the repair sees the stored blocks too.
        timed(repair_ms, [&] { (void)repair_build_tasks_for_chunk(*chunk); });
    }
    if (main_db.connection)
        timed(entities_ms, [&] { db_read_entities_for_chunk(main_db, chunk->key, take(results.entity_rows), allow_query); });
    if (main_db.connection)
        timed(items_ms, [&] { db_read_items_for_chunk(main_db, chunk->key, take(results.item_rows), allow_query); });

    phase = perf_now();
    // Comes after all the readers, so exchanges that were loaded from rows are included. It does
    // not depend on the main connection.
    s64 exchanges = 0;
    storage_array<Exchange>(chunk->blocks).for_each([&](Exchange& exchange) {
        restore_exchange_market(exchange);
        ++exchanges;
    });
    exchanges_ms = elapsed_ms(phase);

    // Closed only now, so the readers and the market restore all ran inside it. It is ended even
    // if it did not open properly.
    if (barrier) {
        phase = perf_now();
        (void)barrier->end();
        barrier.reset();
        barrier_end_ms = elapsed_ms(phase);
    }

    // A phase that was skipped prints 0.
    log_verbose(TOPIC_PERF,
                "chunk.hydrate timing chunk=% total_ms=% barrier_begin_ms=% assign_ms=% generated_overrides_ms=% "
                "blocks_ms=% repair_ms=% entities_ms=% items_ms=% exchanges_ms=% barrier_end_ms=% exchanges=% "
                "players=%",
                chunk->key, elapsed_ms(t0), barrier_begin_ms, assign_ms, overrides_ms, blocks_ms, repair_ms,
                entities_ms, items_ms, exchanges_ms, barrier_end_ms, exchanges,
                s64(chunk->players_that_want_to_init.size()));
}

// Takes all finished jobs at once, with no limit per frame, so many chunks finishing together make
// one long frame.
void pre_update() {
    f64 t0 = perf_now();
    s64 integrated = 0;
    s64 missing = 0;
    CollectionTimes times;

    for (ChunkGenerationJob* job : collect_finished_chunk_generation_jobs()) {
        // If the chunk was dropped and made again with serial 8 while this job carries 7, the job
        // is counted as missing and freed without touching the new chunk.
        if (!job_matches_its_chunk(*job)) {
            release_chunk_hydration_results(job->results);
            log_verbose(TOPIC_CONTENT, "gen-complete: chunk % MISSING from tilemap; skipping (entities=%)", job->key,
                        job->entities ? job->entities->count : 0);
            free_chunk_generation_job(job);
            ++missing;
            continue;
        }
        ++integrated;
        integrate_job(*job, times);
    }

    // Frames that collected no job log nothing.
    if (integrated > 0 || missing > 0)
        log_verbose(TOPIC_PERF,
                    "gen-complete frame timing frame=% integrated=% missing=% total_ms=% group_ms=% "
                    "generated_entities_ms=% finalize_ms=% snapshot_ms=% cleanup_ms=% notify_ms=%",
                    frame_counter.load(), integrated, missing, elapsed_ms(t0), times.group, times.generated_entities,
                    times.finalize, times.snapshot, times.cleanup, times.notify);

    // Runs after the integration, so logs in chunks that became READY just now are considered in
    // the same frame.
    haul_loose_logs();
}
