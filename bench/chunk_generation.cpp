// Chunk generation, from the terrain of one chunk to chunks READY in the world.
//
// Terrain alone on one core: what the generation of a chunk's contents costs beside its tile
// types alone, over many distinct chunks (coasts included), so the difference is what placing
// trees, ore, bushes and animals adds.
//
// End to end: a square of new chunks around the origin asked for at once, made by the eight
// workers with their reads of the stored rows, hydrated by the main thread's pre-update until
// every chunk is READY; on an empty database (the baseline) and on one that holds rows in every
// chunk (a player-built wall, a tombstone and an override of generated blocks, an owned animal
// and an item stack). Beside it the five reads of the stored rows of one chunk on one synchronous
// connection, which is what a worker adds to its terrain per chunk.
//
// The server keywords (without a dbname) come from --database-url=<keywords> or from
// BRIMLETS_TEST_DATABASE_URL, as scripts/test sets it; the program creates two databases of its
// own, migrates them and drops them at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "definitions.h"
#include "engine/context.h"
#include "engine/format.h"
#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/entity.h"
#include "game/generated_ids.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_generation.h"
#include "game/server/chunk_hydration.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/database.h"
#include "game/server/database_dirty.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/database_type_names.h"
#include "game/server/migrations.h"
#include "game/server/server.h"
#include "game/terrain.h"

namespace {

// The single-core runs: a 64 x 64 grid of chunks three apart, out to 96 chunks (3072 tiles) from
// the origin, far past the dry land of the central bump.
constexpr s64 TERRAIN_GRID = 64;
constexpr s64 TERRAIN_STRIDE = 3;
constexpr s64 TERRAIN_CHUNKS = TERRAIN_GRID * TERRAIN_GRID;

// The end-to-end runs: a 45 x 45 square of chunks centred on the origin.
constexpr s64 SQUARE_HALF = 22;
constexpr s64 SQUARE_SIDE = 2 * SQUARE_HALF + 1;
constexpr s64 SQUARE_CHUNKS = SQUARE_SIDE * SQUARE_SIDE;
// Every eighth chunk of the square for the reads on one connection.
constexpr s64 PREFETCH_SAMPLE_STEP = 8;
constexpr f64 END_TO_END_TIMEOUT_SECONDS = 60.0;

// The account the migrations create for development: the owner of the stored player rows.
constexpr s64 BENCH_PLAYER = 1;

std::string fresh_database_url;
std::string rows_database_url;

// The figures of the summary, from the last iteration of each run; zero: not run.
struct Figures {
    f64 tile_types_us_per_chunk = 0;
    f64 contents_us_per_chunk = 0;
    f64 fresh_prefetch_us_per_chunk = 0;
    f64 rows_prefetch_us_per_chunk = 0;
};
Figures figures;

struct EndToEndFigures {
    f64 chunks_per_second = 0;
    f64 ensure_us_per_chunk = 0;     // asking for the chunks: the fences and the queueing
    f64 hydration_us_per_chunk = 0;  // pre_update calls that collected jobs, per chunk
    f64 idle_pre_update_ms = 0;      // pre_update calls that found nothing, in total
    s64 ready = 0;
};
EndToEndFigures fresh_run, rows_run;

// The generated blocks that the stored rows tombstone, to see after a run that they are gone.
std::vector<block_id> tombstoned_ids;

std::vector<chunk_key> terrain_keys() {
    std::vector<chunk_key> keys;
    keys.reserve(size_t(TERRAIN_CHUNKS));
    for (s64 j = 0; j < TERRAIN_GRID; ++j)
        for (s64 i = 0; i < TERRAIN_GRID; ++i)
            keys.emplace_back((i - TERRAIN_GRID / 2) * TERRAIN_STRIDE, (j - TERRAIN_GRID / 2) * TERRAIN_STRIDE);
    return keys;
}

std::vector<chunk_key> square_keys() {
    std::vector<chunk_key> keys;
    keys.reserve(size_t(SQUARE_CHUNKS));
    for (s64 y = -SQUARE_HALF; y <= SQUARE_HALF; ++y)
        for (s64 x = -SQUARE_HALF; x <= SQUARE_HALF; ++x) keys.emplace_back(x, y);
    return keys;
}

// A scratch chunk outside the tile map with its animals beside it; reset after every use.
struct ScratchChunk {
    std::unique_ptr<Chunk> chunk = std::make_unique<Chunk>();
    EntityStorage entities;

    void generate(chunk_key key) {
        chunk->key = key;
        generate_chunk_contents(chunk.get(), &entities);
    }
    void reset() {
        reset_block_storage(chunk->blocks);
        reset_entity_storage(entities);
    }
};

// ---------------------------------------------------------------------------------------------
// Terrain on one core

void BM_TileTypesOnly(benchmark::State& bench) {
    std::vector<chunk_key> keys = terrain_keys();
    TILE_TYPE tiles[CHUNK_TILE_COUNT];
    s64 index = 0, water = 0;
    f64 seconds = 0;
    for (auto _ : bench) {
        chunk_key key = keys[size_t(index++ % TERRAIN_CHUNKS)];
        f64 start = perf_now();
        for (s64 i = 0; i < CHUNK_TILE_COUNT; ++i)
            tiles[i] = procedural_terrain_type(chunk_tile_to_world_tile(key, local_tile(i % CHUNK_TILES, i / CHUNK_TILES), 0));
        benchmark::DoNotOptimize(tiles);
        f64 elapsed = perf_now() - start;
        bench.SetIterationTime(elapsed);
        seconds += elapsed;
        water += std::count(std::begin(tiles), std::end(tiles), TILE_TYPE::WATER);
    }
    figures.tile_types_us_per_chunk = seconds * 1e6 / f64(index);
    bench.counters["us_per_chunk"] = figures.tile_types_us_per_chunk;
    bench.counters["chunks_per_second"] = f64(index) / seconds;
    bench.counters["water_share"] = f64(water) / f64(index * CHUNK_TILE_COUNT);
}

void BM_ChunkContents(benchmark::State& bench) {
    std::vector<chunk_key> keys = terrain_keys();
    ScratchChunk scratch;
    s64 index = 0, blocks = 0, animals = 0;
    f64 seconds = 0;
    for (auto _ : bench) {
        chunk_key key = keys[size_t(index++ % TERRAIN_CHUNKS)];
        f64 start = perf_now();
        scratch.generate(key);
        f64 elapsed = perf_now() - start;
        bench.SetIterationTime(elapsed);
        seconds += elapsed;
        blocks += scratch.chunk->blocks.count;
        animals += scratch.entities.count;
        scratch.reset();
    }
    figures.contents_us_per_chunk = seconds * 1e6 / f64(index);
    bench.counters["us_per_chunk"] = figures.contents_us_per_chunk;
    bench.counters["chunks_per_second"] = f64(index) / seconds;
    bench.counters["blocks_per_chunk"] = f64(blocks) / f64(index);
    bench.counters["animals_per_chunk"] = f64(animals) / f64(index);
}

// ---------------------------------------------------------------------------------------------
// Databases

// A new migrated database with its type names seeded; its URL, or empty after a failure
// (printed).
std::string create_database(bench_database::Databases& databases, const std::string& suffix) {
    std::string url = databases.create("gen_" + suffix);
    if (url.empty()) return {};
    DbState state;
    bool seeded = db_connect(state, url.c_str()).ok && db_load_startup_caches(state).ok;
    db_disconnect(state);
    if (!seeded) {
        std::fprintf(stderr, "bench_chunk_generation: could not seed the type names of %s\n", url.c_str());
        return {};
    }
    return url;
}

// Rows in every chunk of the square: a wall of the player's on a free tile, an animal of the
// player's and a stack on the ground; and where generation places two blocks or more, a tombstone
// of the first and an override of the second (their generated ids, from a scratch generation).
bool insert_chunk_rows(const std::string& url) {
    DbState state;
    if (!db_connect(state, url.c_str()).ok || !db_load_startup_caches(state).ok) {
        db_disconnect(state);
        return false;
    }
    s64 wall_type = db_block_type_id(state, type_of<Wall>());
    s64 cow_type = db_entity_type_id(state, type_of<Cow>());
    s64 berry_type = db_item_type_id(state, type_of<Berry>());

    std::string blocks, entities, stacks, slots;
    auto append = [](std::string& list, const std::string& row) {
        if (!list.empty()) list += ",\n";
        list += row;
    };
    ScratchChunk scratch;
    s64 next_id = 1;
    for (chunk_key key : square_keys()) {
        scratch.generate(key);
        world_tile origin = chunk_tile_to_world_tile(key, local_tile(0, 0), 0);

        std::vector<const Block*> generated;
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(scratch.chunk->blocks).for_each([&](const K& block) { generated.push_back(&block); });
        });
        for (size_t i = 0; i < std::min<size_t>(generated.size(), 2); ++i) {
            const Block& block = *generated[i];
            s64 id = s64(u64(make_generated_block_id(block.block_type, block.pos)));
            bool tombstone = i == 0;
            if (tombstone) tombstoned_ids.push_back(block_id(u64(id)));
            append(blocks, format("(%, %, NULL, %, %, %, 1, 0, NULL, NULL, true, %)", id,
                                  db_block_type_id(state, block.block_type), block.pos.x, block.pos.y,
                                  tombstone ? 100 : 42, tombstone ? "true" : "false"));
        }
        world_tile wall = origin;
        for (s64 i = 0; i < CHUNK_TILE_COUNT; ++i) {
            world_tile tile(origin.x + i % CHUNK_TILES, origin.y + i / CHUNK_TILES);
            if (!find_block_in_storage_by_pos(scratch.chunk->blocks, tile)) {
                wall = tile;
                break;
            }
        }
        s64 id = next_id++;
        append(blocks, format("(%, %, %, %, %, 100, 1, 1, NULL, NULL, false, false)", id, wall_type, BENCH_PLAYER,
                              wall.x, wall.y));
        append(entities, format("(%, %, %, %, %, 100, NULL, false)", id, cow_type, BENCH_PLAYER,
                                f32(origin.x * TILE_SIZE) + 500.5f, f32(origin.y * TILE_SIZE) + 500.5f));
        append(stacks, format("(%, %, 3, 0, 0)", id, berry_type));
        append(slots, format("(%, 1, 0, %, %, 0, 4)", id, origin.x + 7, origin.y + 9));
        scratch.reset();
    }
    std::string sql =
        "BEGIN;\n"
        "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
        "generated, deleted) VALUES\n" +
        blocks +
        ";\n"
        "INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, deleted) VALUES\n" +
        entities +
        ";\n"
        "INSERT INTO item_stacks (id, item_type, count, state, owner_id) VALUES\n" +
        stacks +
        ";\n"
        "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES\n" +
        slots +
        ";\n"
        "COMMIT; ANALYZE;";
    db_disconnect(state);
    std::string error = bench_database::run_sql(url, sql);
    if (!error.empty()) std::fprintf(stderr, "bench_chunk_generation: could not insert the rows: %s", error.c_str());
    return error.empty();
}

// ---------------------------------------------------------------------------------------------
// End to end

void stop_world() {
    stop_server_chunk_generation();
    shutdown_chunk_groups();
    db_disconnect(main_db);
    main_db = DbState{};
}

// The world as the server's reset leaves it, the main connection pipelined and the workers up.
bool start_world(const std::string& url) {
    stop_world();
    reset_tilemap_chunk_storage();
    reset_tilemap_record();
    reset_id_counters();
    clear_block_row_removals();
    (void)db_take_dirty_queues();
    init_tilemap(tilemap);
    if (!db_connect(main_db, url.c_str()).ok || !db_load_startup_caches(main_db).ok || !db_async_start(main_db))
        return false;
    return start_server_chunk_generation(url);
}

void end_to_end(benchmark::State& bench, const std::string& url, EndToEndFigures& out, bool with_rows) {
    std::vector<chunk_key> keys = square_keys();
    f64 slowest = 0, fastest = 0;
    for (auto _ : bench) {
        if (!start_world(url)) {
            bench.SkipWithError("no database connection");
            break;
        }
        EndToEndFigures run;
        f64 start = perf_now();
        for (chunk_key key : keys) (void)ensure_server_chunk_generation(key, player_id(0), false);
        f64 queued = perf_now();
        f64 hydration = 0, idle = 0;
        while (chunk_generation_jobs_outstanding() > 0 && perf_now() - start < END_TO_END_TIMEOUT_SECONDS) {
            db_async_pump(main_db);
            s64 before = chunk_generation_jobs_outstanding();
            f64 call = perf_now();
            pre_update();
            f64 spent = perf_now() - call;
            (chunk_generation_jobs_outstanding() < before ? hydration : idle) += spent;
            reset_temporary_storage();
        }
        f64 seconds = perf_now() - start;
        bench.SetIterationTime(seconds);

        for (chunk_key key : keys) {
            Chunk* chunk = get_chunk(key);
            if (chunk && chunk->generation_state == ChunkGenerationState::READY) ++run.ready;
        }
        if (run.ready != SQUARE_CHUNKS) {
            bench.SkipWithError("not every chunk became READY in time");
            break;
        }
        run.chunks_per_second = f64(SQUARE_CHUNKS) / seconds;
        run.ensure_us_per_chunk = (queued - start) * 1e6 / f64(SQUARE_CHUNKS);
        run.hydration_us_per_chunk = hydration * 1e6 / f64(SQUARE_CHUNKS);
        run.idle_pre_update_ms = idle * 1e3;
        out = run;
        slowest = slowest == 0 ? run.chunks_per_second : std::min(slowest, run.chunks_per_second);
        fastest = std::max(fastest, run.chunks_per_second);
        if (with_rows) {
            // The stored rows arrived: the owned animals and the stacks are live, the tombstoned
            // blocks gone.
            s64 animals = 0, stacks = 0, tombstoned_live = 0;
            std::lock_guard lock(item_pools_mutex);
            for (s64 id = 1; id <= SQUARE_CHUNKS; ++id) {
                if (get_entity(entity_id(u64(id)))) ++animals;
                if (get_item(item_id(u64(id)))) ++stacks;
            }
            for (block_id id : tombstoned_ids) tombstoned_live += s64(tilemap.block_locations.count(id));
            bench.counters["stored_animals_live"] = f64(animals);
            bench.counters["stored_stacks_live"] = f64(stacks);
            bench.counters["tombstoned"] = f64(tombstoned_ids.size());
            bench.counters["tombstoned_live"] = f64(tombstoned_live);
        }
    }
    stop_world();
    bench.counters["chunks"] = f64(SQUARE_CHUNKS);
    bench.counters["chunks_per_second"] = out.chunks_per_second;
    bench.counters["chunks_per_second_min"] = slowest;
    bench.counters["chunks_per_second_max"] = fastest;
    bench.counters["ensure_us_per_chunk"] = out.ensure_us_per_chunk;
    bench.counters["hydration_us_per_chunk"] = out.hydration_us_per_chunk;
    bench.counters["idle_pre_update_ms"] = out.idle_pre_update_ms;
}

void BM_EndToEndEmptyDatabase(benchmark::State& bench) { end_to_end(bench, fresh_database_url, fresh_run, false); }

void BM_EndToEndRowsInEveryChunk(benchmark::State& bench) { end_to_end(bench, rows_database_url, rows_run, true); }

// The five reads a worker makes after a chunk's terrain, on one synchronous connection, for every
// eighth chunk of the square. The scratch generation that gives the animal candidates is not timed.
void prefetch_reads(benchmark::State& bench, const std::string& url, f64& us_per_chunk) {
    DbState state;
    if (!db_connect(state, url.c_str()).ok) {
        bench.SkipWithError("no database connection");
        return;
    }
    std::vector<chunk_key> keys = square_keys();
    ScratchChunk scratch;
    s64 chunks = 0, rows = 0;
    f64 seconds = 0;
    constexpr const char* READ_NAMES[5] = {"overrides", "generated_entities", "blocks", "entities", "items"};
    f64 read_seconds[5] = {};
    for (auto _ : bench) {
        f64 iteration = 0;
        for (size_t i = 0; i < keys.size(); i += PREFETCH_SAMPLE_STEP) {
            chunk_key key = keys[i];
            scratch.generate(key);
            assign_generated_entity_ids(&scratch.entities);
            PGresult* results[5] = {};
            // In the worker's order; the animal read only with candidates, as the worker does.
            auto read = [&](s32 index, auto&& query) {
                f64 start = perf_now();
                results[index] = query();
                f64 spent = perf_now() - start;
                read_seconds[index] += spent;
                iteration += spent;
            };
            read(0, [&] { return db_prefetch_generated_block_overrides_for_chunk(state, key); });
            if (scratch.entities.count > 0)
                read(1, [&] { return db_prefetch_generated_entities_for_storage(state, &scratch.entities); });
            read(2, [&] { return db_prefetch_blocks_for_chunk(state, key); });
            read(3, [&] { return db_prefetch_entities_for_chunk(state, key); });
            read(4, [&] { return db_prefetch_items_for_chunk(state, key); });
            for (PGresult* result : results) {
                if (!result) continue;
                rows += PQntuples(result);
                PQclear(result);
            }
            scratch.reset();
            reset_temporary_storage();
            ++chunks;
        }
        bench.SetIterationTime(iteration);
        seconds += iteration;
    }
    db_disconnect(state);
    us_per_chunk = seconds * 1e6 / f64(chunks);
    bench.counters["us_per_chunk"] = us_per_chunk;
    bench.counters["rows_per_chunk"] = f64(rows) / f64(chunks);
    for (s32 i = 0; i < 5; ++i)
        bench.counters[std::string(READ_NAMES[i]) + "_us"] = read_seconds[i] * 1e6 / f64(chunks);
}

void BM_PrefetchReadsEmptyDatabase(benchmark::State& bench) {
    prefetch_reads(bench, fresh_database_url, figures.fresh_prefetch_us_per_chunk);
}

void BM_PrefetchReadsRowsInEveryChunk(benchmark::State& bench) {
    prefetch_reads(bench, rows_database_url, figures.rows_prefetch_us_per_chunk);
}

BENCHMARK(BM_TileTypesOnly)->Iterations(TERRAIN_CHUNKS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkContents)->Iterations(TERRAIN_CHUNKS)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndToEndEmptyDatabase)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndToEndRowsInEveryChunk)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefetchReadsEmptyDatabase)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefetchReadsRowsInEveryChunk)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
    auto share = [](f64 prefetch, f64 terrain) { return prefetch + terrain > 0 ? prefetch / (prefetch + terrain) : 0; };
    if (figures.contents_us_per_chunk > 0) {
        f64 single = 1e6 / figures.contents_us_per_chunk;
        std::printf("terrain one core: tile types %.1f us/chunk, contents %.1f us/chunk (%.0f chunks/s, placing "
                    "adds %.1f us); eight-thread bound %.0f chunks/s\n",
                    figures.tile_types_us_per_chunk, figures.contents_us_per_chunk, single,
                    figures.contents_us_per_chunk - figures.tile_types_us_per_chunk,
                    single * CHUNK_GENERATION_WORKER_COUNT);
    }
    auto line = [](const char* name, const EndToEndFigures& run) {
        if (run.chunks_per_second > 0)
            std::printf("end to end %-20s %6.0f chunks/s  hydration %.1f us/chunk  ensure %.1f us/chunk\n", name,
                        run.chunks_per_second, run.hydration_us_per_chunk, run.ensure_us_per_chunk);
    };
    line("empty database", fresh_run);
    line("rows in every chunk", rows_run);
    if (figures.fresh_prefetch_us_per_chunk > 0 || figures.rows_prefetch_us_per_chunk > 0)
        std::printf("prefetch reads one connection: empty %.1f us/chunk (share %.0f%%), rows %.1f us/chunk (share "
                    "%.0f%%) of prefetch + terrain %.1f us/chunk\n",
                    figures.fresh_prefetch_us_per_chunk,
                    100 * share(figures.fresh_prefetch_us_per_chunk, figures.contents_us_per_chunk),
                    figures.rows_prefetch_us_per_chunk,
                    100 * share(figures.rows_prefetch_us_per_chunk, figures.contents_us_per_chunk),
                    figures.contents_us_per_chunk);
}

}  // namespace

int main(int argc, char** argv) {
    TemporaryStorage main_storage;
    temporary_storage_init(main_storage, 1 << 20);
    context.temporary_storage = &main_storage;
    install_project_logger(context);
    // Warnings and errors only, and no content topic: the line of every generated chunk would
    // drown the figures.
    context.verbosity = VERBOSITY_NORMAL;
    log_topic_mask = u16(log_topic_mask & ~TOPIC_CONTENT);

    std::vector<char*> args;
    bench_database::Databases databases("bench_chunk_generation", argc, argv, args);
    if (!databases.ok()) return 2;

    install_server_outbox();
    init_world_tile_chance();
    int status = 0;
    fresh_database_url = create_database(databases, "empty");
    rows_database_url = create_database(databases, "rows");
    if (fresh_database_url.empty() || rows_database_url.empty() || !insert_chunk_rows(rows_database_url)) {
        status = 1;
    } else {
        int bench_argc = int(args.size());
        benchmark::Initialize(&bench_argc, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        print_summary();
    }

    stop_world();
    reset_tilemap_record();
    context.temporary_storage = nullptr;
    temporary_storage_free(main_storage);
    return status;
}
