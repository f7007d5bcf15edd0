/*
 * Runs chunk generation on a fixed set of worker threads that share one mutex-guarded queue. A
 * request marks an EMPTY chunk GENERATING_TILES and queues a job; a worker fills the chunk, reads
 * its stored rows and puts the job on the finished list, which the main thread later takes in one
 * swap. The job pointer is the only thing handed over, so a thread must stop using a job once it
 * has passed it on. Start opens every connection before the first thread runs, and stop joins the
 * threads before it frees jobs or closes connections.
 */
#include "game/server/chunk_generation.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "engine/threading.h"
#include "game/chunk.h"
#include "game/generated_ids.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/player.h"
#include "game/server/chunk_hydration.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/replication.h"
#include "game/terrain.h"

namespace {

// Lives in the pool's fixed array, so the pointer given to the thread stays valid for as long as
// the thread runs.
struct ChunkGenerationWorker {
    s32 index = 0;
    DbState db;
    Thread thread;
};

// One shared queue: any free worker takes the oldest waiting job.
struct ChunkGenerationPool {
    // Main thread only and not guarded by the mutex; the workers look at exiting instead.
    bool running = false;
    std::string database_url;
    ChunkGenerationWorker workers[CHUNK_GENERATION_WORKER_COUNT];

    std::mutex mutex;  // guards the three members below
    std::condition_variable work_ready;
    bool exiting = false;
    std::deque<ChunkGenerationJob*> waiting;
    std::vector<ChunkGenerationJob*> finished;

    s64 outstanding = 0;  // main thread only: queued and not yet collected or dropped
    // Limits the warning to one per stopped period; a successful start clears it.
    bool stopped_warning_logged = false;
};

ChunkGenerationPool pool;

void run_worker(void* data) {
    auto* worker = static_cast<ChunkGenerationWorker*>(data);
    for (;;) {
        ChunkGenerationJob* job = nullptr;
        {
            std::unique_lock lock(pool.mutex);
            // The condition is tested under the lock before sleeping, so a job queued while every
            // worker was busy is still found.
            pool.work_ready.wait(lock, [] { return pool.exiting || !pool.waiting.empty(); });
            // Exiting wins over waiting work: with three jobs queued the worker still returns, and
            // the stop frees those three.
            if (pool.exiting) return;
            job = pool.waiting.front();
            pool.waiting.pop_front();
        }
        // Runs without the mutex, so other workers can take jobs and the main thread can queue
        // more meanwhile.
        generate_chunk_async(&worker->db, *job);
        reset_temporary_storage();
        std::lock_guard lock(pool.mutex);
        // From here the main thread may collect and free the job, so the worker must not touch it
        // again.
        pool.finished.push_back(job);
    }
}

// Must run with no worker thread alive, because the threads use these connections without a lock.
// It also covers workers that never connected, as after a failed start.
void disconnect_workers() {
    for (ChunkGenerationWorker& worker : pool.workers) {
        db_disconnect(worker.db);
        worker.db = DbState{};
    }
}

void free_jobs(std::deque<ChunkGenerationJob*>& jobs) {
    for (ChunkGenerationJob* job : jobs) free_chunk_generation_job(job);
    jobs.clear();
}

}  // namespace

void release_chunk_hydration_results(ChunkHydrationResults& results) {
    // The list holds addresses of the fields, so the loop can null the fields themselves and a
    // second release finds nothing to clear.
    for (PGresult** result : {&results.generated_block_overrides, &results.persisted_generated_entities,
                              &results.player_blocks, &results.entity_rows, &results.item_rows}) {
        if (*result) PQclear(*result);
        *result = nullptr;
    }
    results.persisted_generated_entities_failed = false;
}

// The chunk is left alone: the job only points to it.
void free_chunk_generation_job(ChunkGenerationJob* job) {
    if (!job) return;
    release_chunk_hydration_results(job->results);
    if (job->entities) {
        reset_entity_storage(*job->entities);
        delete job->entities;
    }
    delete job;
}

bool start_server_chunk_generation(const std::string& database_url) {
    // A start while running is a full restart, which drops the jobs still waiting or not
    // collected.
    if (pool.running) stop_server_chunk_generation();
    pool.database_url = database_url;
    {
        std::lock_guard lock(pool.mutex);
        pool.exiting = false;
    }
    // All connections are opened before any thread starts, so a failure here has no thread to
    // join.
    for (s32 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        ChunkGenerationWorker& worker = pool.workers[i];
        worker.index = i;
        if (!db_connect(worker.db, database_url.c_str()).ok) {
            disconnect_workers();
            return false;
        }
    }
    for (ChunkGenerationWorker& worker : pool.workers) {
        std::string name = format("chunkgen %", worker.index);
        if (!thread_start(worker.thread, name.c_str(), run_worker, &worker, CHUNK_GENERATION_WORKER_TEMPORARY_BYTES)) {
            log_error(TOPIC_CONTENT, "Could not start chunk generation worker %.", worker.index);
            // The stop joins threads only when running is set. If worker 3 fails to start, workers
            // 0 to 2 are already waiting on the queue and must be joined.
            pool.running = true;
            stop_server_chunk_generation();
            return false;
        }
    }
    pool.running = true;
    pool.stopped_warning_logged = false;
    log_info(TOPIC_DATABASE, "Chunk generation ready with % worker-owned database connections.",
             CHUNK_GENERATION_WORKER_COUNT);
    return true;
}

void stop_server_chunk_generation() {
    if (pool.running) {
        {
            std::lock_guard lock(pool.mutex);
            // Set under the mutex, so a worker between its test and its sleep cannot miss the
            // wake-up that follows.
            pool.exiting = true;
        }
        pool.work_ready.notify_all();
        // A worker whose thread never started has nothing to join.
        for (ChunkGenerationWorker& worker : pool.workers) thread_join(worker.thread);
        // A job that was being generated has reached the finished list by now, because a worker
        // looks at the flag only between jobs. The two lists together hold every outstanding job.
        std::deque<ChunkGenerationJob*> dropped;
        {
            std::lock_guard lock(pool.mutex);
            dropped.swap(pool.waiting);
            dropped.insert(dropped.end(), pool.finished.begin(), pool.finished.end());
            pool.finished.clear();
            pool.exiting = false;
        }
        free_jobs(dropped);
        pool.outstanding = 0;
        pool.running = false;
    }
    disconnect_workers();
}

bool chunk_generation_running() { return pool.running; }

const std::string& chunk_generation_database_url() { return pool.database_url; }

s64 chunk_generation_jobs_outstanding() { return pool.outstanding; }

Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool want_snapshot) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) chunk = init_chunk(key);
    if (!chunk) return nullptr;

    apply_chunk_claim_owner(chunk);
    if (player != 0 && get_player(player)) {
        auto& waiting = chunk->players_that_want_to_init;
        // One entry per player: each entry becomes a queued snapshot when the chunk is integrated.
        if (std::find(waiting.begin(), waiting.end(), player) == waiting.end()) waiting.push_back(player);
    }

    switch (chunk->generation_state) {
        case ChunkGenerationState::EMPTY: {
            // No worker would ever take the job, and the chunk would stay GENERATING_TILES.
            if (!pool.running) {
                if (!pool.stopped_warning_logged) {
                    log_warning(TOPIC_CONTENT, "Chunk generation is not running; chunk % stays EMPTY.", key);
                    pool.stopped_warning_logged = true;
                }
                break;
            }
            // Drained before the state changes, so a failure leaves the chunk EMPTY and a later
            // request tries again.
            if (main_db.connection && main_db.pipeline_active && !db_async_drain(main_db)) {
                log_error(TOPIC_DATABASE, "Could not establish the persistence fence for chunk %.", key);
                break;
            }
            // Set before the push, since a worker may start at once; it also keeps a repeated
            // request from queueing a second job.
            chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
            auto* job = new ChunkGenerationJob{};
            job->chunk = chunk;
            job->key = chunk->key;
            job->generation_serial = chunk->generation_serial;
            job->entities = new EntityStorage{};
            job->queued_at = perf_now();
            {
                std::lock_guard lock(pool.mutex);
                pool.waiting.push_back(job);
            }
            pool.work_ready.notify_one();
            ++pool.outstanding;
            log_verbose(TOPIC_PERF, "chunk.timeline server_generation_queued key=% serial=% frame=%", job->key,
                        job->generation_serial, frame_counter.load());
            break;
        }
        case ChunkGenerationState::READY:
            if (want_snapshot && player != 0) queue_chunk_snapshot(*chunk, player);
            break;
        default:
            // The player recorded above gets the first snapshot when the chunk becomes READY.
            break;
    }
    return chunk;
}

void generate_chunk_async(DbState* worker_db, ChunkGenerationJob& job) {
    job.worker_started_at = perf_now();
    generate_chunk_contents(job.chunk, job.entities);
    // Ids come before the reads because pruning compares them with the stored ids.
    assign_generated_entity_ids(job.entities);

    if (worker_db && worker_db->connection) {
        ChunkHydrationResults& results = job.results;
        results.generated_block_overrides = db_prefetch_generated_block_overrides_for_chunk(*worker_db, job.key);
        if (job.entities->count > 0) {
            results.persisted_generated_entities = db_prefetch_generated_entities_for_storage(*worker_db, job.entities);
            if (!results.persisted_generated_entities) {
                // Null alone would also mean that there were no animals to ask about, so a failed
                // read needs its own flag.
                results.persisted_generated_entities_failed = true;
            } else {
                s64 pruned = prune_persisted_generated_entities(job.entities, results.persisted_generated_entities);
                if (pruned > 0)
                    log_verbose(TOPIC_CONTENT, "generated.entities pruned persisted candidates chunk=% pruned=% remaining=%",
                                job.key, pruned, job.entities->count);
            }
        }
        results.player_blocks = db_prefetch_blocks_for_chunk(*worker_db, job.key);
        results.entity_rows = db_prefetch_entities_for_chunk(*worker_db, job.key);
        results.item_rows = db_prefetch_items_for_chunk(*worker_db, job.key);
    }
    job.worker_finished_at = perf_now();
}

std::vector<ChunkGenerationJob*> collect_finished_chunk_generation_jobs() {
    std::vector<ChunkGenerationJob*> jobs;
    {
        std::lock_guard lock(pool.mutex);
        jobs.swap(pool.finished);
    }
    // Counted down here and not in the worker, so the counter needs no lock: five queued and two
    // collected leaves three.
    pool.outstanding -= s64(jobs.size());
    return jobs;
}
