// One quiet frame's persistence work on a large world: 4096 READY chunks of 200 blocks each
// (generated trees and growing bushes, owned walls, one exchange per chunk), 20,000 animals and
// 50,000 ground stacks in the eight groups, nothing dirty, the main connection pipelined on the
// local PostgreSQL. A frame is the frame flush and one generated-block checkpoint pass. Beside
// it, a plain scan that reads the state of the same records once: what any walk over them costs.
// The first frame after the world is built still walks everything (every chunk, group and pool
// has just been given records); it is timed on its own, and the quiet frames are the ones after.
//
// The server keywords (without a dbname) come from --database-url=<keywords> or from
// BRIMLETS_TEST_DATABASE_URL, as scripts/test sets it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_world.h"
#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/block/bush.h"
#include "game/block/exchange.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/frame_flush.h"
#include "game/server/persistence_passes.h"

namespace {

constexpr s64 CHUNK_SIDE = 64;  // 64 x 64 = 4096 chunks
constexpr s64 BLOCKS_PER_CHUNK = 200;
constexpr s64 BUSHES_PER_CHUNK = 20;
constexpr s64 ENTITIES = 20000;
constexpr s64 STACKS = 50000;

std::string database_url;
f64 frame_ms = 0;
f64 scan_ms = 0;

chunk_key key_of(s64 n) { return chunk_key(s32(n % CHUNK_SIDE), s32(n / CHUNK_SIDE)); }

world_tile tile_in(chunk_key key, s64 i) {
    return world_tile(s64(key.x) * 32 + i % 32, s64(key.y) * 32 + i / 32);
}

template <class K>
void add_block(Chunk& chunk, u64 id, world_tile tile, player_id owner) {
    K block;
    block.id = id;
    block.pos = tile;
    block.owner_id = owner;
    (void)block_storage_add(chunk.blocks, block);
    register_block_in_chunk(id, &chunk);
}

// Per chunk: 20 generated bushes, one owned exchange, generated trees and owned walls for the
// rest; every block on a tile of its own. Entities and stacks spread evenly over the chunks.
bool build_world() {
    reset_tilemap_record();
    init_tilemap(tilemap);
    u64 owned_id = 1;
    u64 generated_id = 1;
    s64 chunks = CHUNK_SIDE * CHUNK_SIDE;
    for (s64 n = 0; n < chunks; ++n) {
        chunk_key key = key_of(n);
        Chunk* chunk = init_chunk(key);
        if (!chunk) return false;
        for (s64 t = 0; t < CHUNK_TILE_COUNT; ++t) chunk->tiles[t] = TILE_TYPE::GRASS;
        chunk->generation_state = ChunkGenerationState::READY;
        // Groups of 8 x 8 chunk squares, spread over the eight group slots.
        s64 square = (key.x / 8) + (key.y / 8) * (CHUNK_SIDE / 8);
        bench_world::put_chunk_in_group(*chunk, tilemap.groups[size_t(square % TILEMAP_GROUP_COUNT)]);
        for (s64 b = 0; b < BLOCKS_PER_CHUNK; ++b) {
            world_tile tile = tile_in(key, b * 5);
            if (b < BUSHES_PER_CHUNK)
                add_block<Bush>(*chunk, GENERATED_ID_BIT | generated_id++, tile, 0);
            else if (b == BUSHES_PER_CHUNK)
                add_block<Exchange>(*chunk, owned_id++, tile, 1);
            else if (b % 2 == 0)
                add_block<Tree>(*chunk, GENERATED_ID_BIT | generated_id++, tile, 0);
            else
                add_block<Wall>(*chunk, owned_id++, tile, 1);
        }
    }
    for (s64 e = 0; e < ENTITIES; ++e) {
        chunk_key key = key_of(e % chunks);
        world_pos p(f32(key.x) * 1024.0f + 16.0f + f32(e % 7) * 64.0f, f32(key.y) * 1024.0f + 16.0f);
        ChunkGroup* group = get_chunk_group(p);
        if (!group) return false;
        bool added = e % 2 == 0 ? add_generated_entity_to_storage<Cow>(&group->entities, p)
                                : add_generated_entity_to_storage<Pig>(&group->entities, p);
        if (!added) return false;
    }
    u64 entity_id = 1;
    for (ChunkGroup* group : tilemap.active_groups) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](K& entity) {
                entity.id = GENERATED_ID_BIT | entity_id++;
                entity.persist_dirty = false;
                register_entity_in_group(entity.id, group);
            });
        });
    }
    for (s64 s = 0; s < STACKS; ++s) {
        chunk_key key = key_of(s % chunks);
        world_tile tile = tile_in(key, 1 + (s / chunks) * 5);
        ChunkGroup* group = get_chunk_group(world_pos(f32(tile.x) * 32.0f + 16.0f, f32(tile.y) * 32.0f + 16.0f));
        if (!group) return false;
        ItemSpawnResult made = attach_item_to_group(group, create_item_stack(type_of<Log>(), 4, 0, 1), tile, false);
        if (!made.ok) return false;
        ItemStack* stack = get_item_raw(made.id);
        stack->db_dirty = false;
        stack->db_saved = true;
    }
    server_uptime = 1.0;
    return true;
}

// Reads the state of every block, entity and stack once, as every walk of the flush must.
s64 plain_scan() {
    s64 seen = 0;
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(chunk.blocks).for_each([&](K& block) {
                seen += has_flag(block.state, BLOCK_STATE::DESTROYED) ? 2 : 1;
            });
        });
    });
    for (ChunkGroup* group : tilemap.active_groups) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](K& entity) {
                seen += has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) ? 2 : 1;
            });
        });
        for (ItemStack& stack : group->item_pool.stacks)
            seen += has_flag(stack.state, ITEM_STATE::DESTROYED) || stack.db_dirty ? 2 : 1;
    }
    return seen;
}

s64 live_blocks() {
    s64 count = 0;
    tilemap.chunk_storage.for_each([&](Chunk& chunk) { count += chunk.blocks.count; });
    return count;
}

void BM_QuietFrameFlushAndCheckpoint(benchmark::State& state) {
    // The first frame stamps every generated block and walks every record once; the frames
    // after it find nothing to do.
    static f64 first_flush_ms = 0;
    static f64 first_checkpoint_ms = 0;
    static bool first_done = false;
    if (!first_done) {
        f64 start = perf_now();
        db_flush_frame();
        first_flush_ms = perf_elapsed_ms(start);
        start = perf_now();
        (void)checkpoint_generated_blocks();
        first_checkpoint_ms = perf_elapsed_ms(start);
        first_done = true;
    }
    state.counters["first_flush_ms"] = first_flush_ms;
    state.counters["first_checkpoint_ms"] = first_checkpoint_ms;
    u64 batch = main_db.next_batch_id;
    s64 frames = 0;
    f64 total = 0;
    f64 flush_total = 0;
    for (auto _ : state) {
        f64 start = perf_now();
        db_flush_frame();
        f64 flushed = perf_now();
        s64 marked = checkpoint_generated_blocks();
        total += perf_elapsed_ms(start);
        flush_total += perf_ms(start, flushed);
        benchmark::DoNotOptimize(marked);
        ++frames;
    }
    frame_ms = total / f64(frames);
    state.counters["flush_ms"] = flush_total / f64(frames);
    state.counters["checkpoint_ms"] = (total - flush_total) / f64(frames);
    if (main_db.next_batch_id != batch) state.SkipWithError("a quiet frame sent a batch");
    state.counters["blocks"] = f64(live_blocks());
    state.counters["frame_ms"] = frame_ms;
}

void BM_PlainScanOfTheSameRecords(benchmark::State& state) {
    s64 frames = 0;
    f64 total = 0;
    for (auto _ : state) {
        f64 start = perf_now();
        s64 seen = plain_scan();
        total += perf_elapsed_ms(start);
        benchmark::DoNotOptimize(seen);
        ++frames;
    }
    scan_ms = total / f64(frames);
    state.counters["scan_ms"] = scan_ms;
}

BENCHMARK(BM_QuietFrameFlushAndCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainScanOfTheSameRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bench_database::Databases databases("bench_frame_flush", argc, argv, args);
    if (!databases.ok()) return 2;
    database_url = databases.create("flush");
    if (database_url.empty()) return 1;
    if (!db_connect(main_db, database_url.c_str()).ok || !db_load_startup_caches(main_db).ok ||
        !db_async_start(main_db)) {
        std::fprintf(stderr, "bench_frame_flush: could not pipeline the main connection\n");
        return 1;
    }
    if (!build_world()) {
        std::fprintf(stderr, "bench_frame_flush: could not build the world\n");
        return 1;
    }

    int bench_argc = int(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (frame_ms > 0 && scan_ms > 0)
        std::printf("quiet frame %.3f ms (goal 2 ms), plain scan %.3f ms, ratio %.3fx\n", frame_ms, scan_ms,
                    frame_ms / scan_ms);
    shutdown_chunk_groups();
    reset_tilemap_record();
    db_disconnect(main_db);
    return 0;
}
