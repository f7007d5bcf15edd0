// The chunk generation service: chunks are made on demand by eight worker threads.
//
// The main thread asks for a chunk (`ensure_server_chunk_generation`). A chunk not generated
// yet becomes GENERATING_TILES and a job for one of the workers, each of which has a database
// connection of its own. A worker generates the chunk's terrain, blocks and animals from the
// world seed, then reads on its connection every stored row the chunk's hydration will need
// (chunk_prefetch.h). The finished job waits until the main thread collects it in a later
// frame (chunk_hydration.h), so that the main thread never waits for generation or for the
// database while frames run.
//
// Before a job is queued the main connection's pipeline is drained (the persistence fence):
// every row the main thread has written until then is committed before a worker reads the
// chunk's rows.
//
// Threads: start, stop, requests and collection run on the main thread. A worker touches only
// its job, the job's chunk's tiles and blocks (nothing else writes a GENERATING_TILES chunk),
// the job's entity storage, its own connection and its own temporary storage. The queue
// hand-over is the only synchronisation between them.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "engine/types.h"
#include "game/coordinates.h"

struct Chunk;
struct EntityStorage;

// The rows a worker read for the chunk, each a result the job owns until a reader takes it or
// it is released; null: not read.
struct ChunkHydrationResults {
    PGresult* generated_block_overrides = nullptr;
    PGresult* persisted_generated_entities = nullptr;
    bool persisted_generated_entities_failed = false;  // that read was made and gave nothing
    PGresult* player_blocks = nullptr;
    PGresult* entity_rows = nullptr;
    PGresult* item_rows = nullptr;
};

// Clears each result that is present and sets all to none, the failure flag to false.
void release_chunk_hydration_results(ChunkHydrationResults& results);

// One queued generation. Made and freed by the main thread.
struct ChunkGenerationJob {
    Chunk* chunk = nullptr;
    chunk_key key;
    u64 generation_serial = 0;
    EntityStorage* entities = nullptr;  // the job's own storage: the generated animals
    ChunkHydrationResults results;
    f64 queued_at = 0;  // perf_now() seconds
    f64 worker_started_at = 0;
    f64 worker_finished_at = 0;
};

// Releases the job's results, empties and frees its entity storage and frees the job.
void free_chunk_generation_job(ChunkGenerationJob* job);

inline constexpr s32 CHUNK_GENERATION_WORKER_COUNT = 8;
inline constexpr s64 CHUNK_GENERATION_WORKER_TEMPORARY_BYTES = 16384;

// Starts the eight workers, each connected to the URL (remembered for a restart). False, with
// every connection closed and the pool stopped, when a connection fails (db_connect has logged
// why).
[[nodiscard]] bool start_server_chunk_generation(const std::string& database_url);
// Stops the workers and frees every job still waiting or finished and not collected; their
// chunks stay GENERATING_TILES (the caller drops every chunk or ends). Closes the eight worker
// connections. Harmless when stopped.
void stop_server_chunk_generation();
bool chunk_generation_running();
// The URL of the last start; empty before one.
const std::string& chunk_generation_database_url();

// The chunk for the key, created when missing (null when 4096 chunks are resident). Refreshes
// its owner from the claims; records a player (not 0, known) as waiting for its snapshot. An
// EMPTY chunk gets its job queued behind the persistence fence (a failed fence, or a stopped
// pool, leaves it EMPTY); a READY one gets a snapshot queued for the player when asked.
Chunk* ensure_server_chunk_generation(chunk_key key, player_id player, bool want_snapshot);

struct DbState;

// A worker's job: terrain, generated ids, then the prefetch on the worker's connection (none
// without one).
void generate_chunk_async(DbState* worker_db, ChunkGenerationJob& job);

// The finished jobs not yet collected, in the order they finished; the caller owns them.
std::vector<ChunkGenerationJob*> collect_finished_chunk_generation_jobs();

// Jobs queued and not yet collected (waiting, running or finished).
s64 chunk_generation_jobs_outstanding();
