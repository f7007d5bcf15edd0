// One frame of the world simulation: 20,000 cows and pigs in eight chunks stepped by the eight
// group threads (the sim phase of the main loop), against the same animals stepped by one group
// thread. A frame is 1/60 s, four fixed steps. The animals wander over grass with some ponds, so
// the frames include their in-chunk path searches; a warm-up brings them to a mix of eating,
// thinking and walking first.
#include <benchmark/benchmark.h>

#include "bench/bench_world.h"
#include "engine/context.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"

namespace {

constexpr s64 ANIMALS = 20000;
constexpr f64 FRAME = 1.0 / 60.0;
constexpr int WARM_UP_FRAMES = 240;

Chunk* make_meadow(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    for (s64 i = 0; i < CHUNK_TILE_COUNT; ++i) {
        s64 x = i % 32, y = i / 32;
        bool pond = (x % 11 == 5 && y % 7 < 3) || (y % 13 == 9 && x % 5 == 0);
        chunk->tiles[i] = pond ? TILE_TYPE::WATER : TILE_TYPE::GRASS;
    }
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

// Eight chunks far apart, each in the group given by `group_of(i)`, with the animals spread
// evenly over them; the group threads are running afterwards.
template <class GroupOf>
void build_world(GroupOf group_of) {
    reset_tilemap_record();
    init_tilemap(tilemap);
    for (s64 i = 0; i < 8; ++i) {
        chunk_key key(i * 4, 0);
        Chunk* chunk = make_meadow(key);
        bench_world::put_chunk_in_group(*chunk, tilemap.groups[group_of(i)]);
    }
    random_seed(42);
    for (s64 n = 0; n < ANIMALS; ++n) {
        s64 i = n % 8;
        world_pos p(f32(i * 4 * 1024) + random_unit_f32() * 1023.0f, random_unit_f32() * 1023.0f);
        ChunkGroup* group = get_chunk_group(p);
        bool added = n % 2 == 0 ? add_generated_entity_to_storage<Cow>(&group->entities, p)
                                : add_generated_entity_to_storage<Pig>(&group->entities, p);
        if (!added) std::abort();
    }
    u64 id = 1;
    for (ChunkGroup* group : tilemap.active_groups) {
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group->entities).for_each([&](K& entity) {
                entity.id = id++;
                register_entity_in_group(entity.id, group);
            });
        });
    }
    for (int frame = 0; frame < WARM_UP_FRAMES; ++frame) run_chunk_groups(FRAME);
}

void run_frames(benchmark::State& state) {
    f64 migrate_ms = 0;
    f64 sim_ms = 0;
    s64 frames = 0;
    for (auto _ : state) {
        f64 start = perf_now();
        migrate_group_crossers();
        f64 sim_start = perf_now();
        migrate_ms += perf_ms(start, sim_start);
        run_chunk_groups(FRAME);
        sim_ms += perf_elapsed_ms(sim_start);
        ++frames;
    }
    state.counters["migrate_ms_per_frame"] = migrate_ms / f64(frames);
    state.counters["sim_ms_per_frame"] = sim_ms / f64(frames);
    state.counters["animals"] = f64(ANIMALS);
    shutdown_chunk_groups();
    reset_tilemap_record();
}

void BM_EightGroupsStepTwentyThousandAnimals(benchmark::State& state) {
    build_world([](s64 i) { return size_t(i); });
    run_frames(state);
}

void BM_OneGroupStepsTwentyThousandAnimals(benchmark::State& state) {
    build_world([](s64) { return size_t(0); });
    run_frames(state);
}

BENCHMARK(BM_EightGroupsStepTwentyThousandAnimals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneGroupStepsTwentyThousandAnimals)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
