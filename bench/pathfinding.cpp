// Path searches on hand-built READY chunks: a tile search from corner to corner of one 32 by 32
// chunk, over scattered water and, as the hard case, between three walls that force a serpentine;
// and a path across 8 chunks in a row through their portals, over scattered water and, as the
// hard case, with a wall across every chunk that leaves one gap. Each reports the time per search
// and the heap allocations per search, counted by this program's own global operator new. The
// "logged" variants let the verbose lines through to a logger that drops them, as on a
// chunk-group thread, so that they include the formatting. With --benchmark_repetitions each also
// reports its fastest run ("_min"), the figure least disturbed by other work on the machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "definitions.h"
#include "game/chunk.h"
#include "game/pathfinding.h"

namespace {

std::atomic<u64> allocations{0};

}  // namespace

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Out of line, so that the compiler does not see free() meet a pointer from operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

// A fixed generator, so every run searches the same world.
struct Lcg {
    u64 state;
    u32 next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return u32(state >> 33);
    }
};

Chunk* make_ready_chunk(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    if (!chunk) {
        std::fprintf(stderr, "no chunk for %lld,%lld\n", (long long)key.x, (long long)key.y);
        std::abort();
    }
    for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

void set_local(Chunk* chunk, s64 x, s64 y, TILE_TYPE type) { chunk->tiles[x + CHUNK_TILES * y] = type; }

// About one tile in six is water, away from the chunk's edges and the start and goal corners.
void scatter_water(Chunk* chunk, u64 seed) {
    Lcg random{seed};
    for (s64 y = 1; y < CHUNK_TILES - 1; ++y)
        for (s64 x = 1; x < CHUNK_TILES - 1; ++x)
            if (random.next() % 6 == 0 && x + y > 3 && x + y < 2 * CHUNK_TILES - 5)
                set_local(chunk, x, y, TILE_TYPE::WATER);
}

// Three walls across the chunk, their gaps at alternating ends.
void serpentine_walls(Chunk* chunk) {
    for (s64 wall = 0; wall < 3; ++wall) {
        s64 x = 8 * (wall + 1);
        for (s64 y = 0; y < CHUNK_TILES; ++y) {
            bool gap = wall % 2 == 0 ? y >= CHUNK_TILES - 2 : y < 2;
            if (!gap) set_local(chunk, x, y, TILE_TYPE::WATER);
        }
    }
}

// A wall across the middle of a chunk with a gap whose place changes from chunk to chunk.
void wall_with_gap(Chunk* chunk, s64 gap) {
    for (s64 y = 0; y < CHUNK_TILES; ++y)
        if (y < gap || y > gap + 2) set_local(chunk, 16, y, TILE_TYPE::WATER);
}

u16 drop_mask = 0xFFFF;
void drop_line(std::string_view, void*, u32, u32) {}

void report(benchmark::State& state, u64 allocations_before, bool ok) {
    if (!ok) state.SkipWithError("the search failed");
    u64 counted = allocations.load(std::memory_order_relaxed) - allocations_before;
    state.counters["allocs/search"] = benchmark::Counter(f64(counted) / f64(state.iterations()));
}

void BM_InChunkScattered(benchmark::State& state) {
    reset_tilemap_chunk_storage();
    scatter_water(make_ready_chunk({0, 0}), 7);
    bool ok = true;
    size_t tiles = 0;
    u64 before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        PathResult found = a_star({0, 0}, {31, 31});
        ok = ok && found.ok;
        tiles = found.path.size();
        benchmark::DoNotOptimize(found.path.data());
    }
    report(state, before, ok);
    state.counters["tiles"] = f64(tiles);
}

void BM_InChunkSerpentine(benchmark::State& state) {
    reset_tilemap_chunk_storage();
    serpentine_walls(make_ready_chunk({0, 0}));
    bool ok = true;
    size_t tiles = 0;
    u64 before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        PathResult found = a_star({0, 0}, {31, 31});
        ok = ok && found.ok;
        tiles = found.path.size();
        benchmark::DoNotOptimize(found.path.data());
    }
    report(state, before, ok);
    state.counters["tiles"] = f64(tiles);
}

void BM_Across8Chunks(benchmark::State& state) {
    bool walls = state.range(0) != 0;
    bool logged = state.range(1) != 0;
    reset_tilemap_chunk_storage();
    for (s64 cx = 0; cx < 8; ++cx) {
        Chunk* chunk = make_ready_chunk({cx, 0});
        scatter_water(chunk, 100 + u64(cx));
        if (walls) wall_with_gap(chunk, 3 + (cx * 11) % 26);
    }
    Context saved = context;
    if (logged) {
        context.logger = drop_line;
        context.logger_data = &drop_mask;
        context.verbosity = VERBOSITY_VERY_VERBOSE;
    }
    bool ok = true;
    size_t tiles = 0;
    u64 before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        PathResult found = find_path({1, 16}, {8 * 32 - 2, 16});
        ok = ok && found.ok;
        tiles = found.path.size();
        benchmark::DoNotOptimize(found.path.data());
    }
    report(state, before, ok);
    context = saved;
    state.counters["tiles"] = f64(tiles);
}

}  // namespace

namespace {
f64 fastest(const std::vector<f64>& runs) { return *std::min_element(runs.begin(), runs.end()); }
}  // namespace

BENCHMARK(BM_InChunkScattered)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_InChunkSerpentine)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_Across8Chunks)
    ->ArgNames({"walls", "logged"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
