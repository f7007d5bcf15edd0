// Procedural terrain; see terrain.h. The order of the f32 operations is part of the result.
#include "game/terrain.h"

#include <array>
#include <cmath>

#include "engine/assert.h"
#include "definitions.h"
#include "engine/logger.h"
#include "game/block/block.h"
#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/noise/noise.h"
#include "game/object_storage.h"

namespace {

// The standard 64-bit FNV-1a parameters. Changing either one reshuffles every tree, ore, bush and
// animal of a given seed.
constexpr u64 FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr u64 FNV_PRIME = 0x100000001b3ull;
constexpr s32 CHANCE_CHANNEL_COUNT = 6;  // 0 unused, 1..5

// The f32 nearest -524288 / 9, that is -2 * (512 / 3)^2.
constexpr f32 BUMP_DIVISOR = -58254.22265625f;
// A power of two, so multiplying by it adds no rounding of its own.
constexpr f32 SAMPLE_SCALE = 1.0f / 4096.0f;

// The hash state after seed and channel, which is the same for every tile. init_world_tile_chance
// writes it and world_tile_chance only reads it; slot 0 stays zero.
u64 chance_prefix[CHANCE_CHANNEL_COUNT] = {};

// Folds the eight bytes of a value into a running hash, lowest byte first. Taking them by shifts
// makes the result independent of the host's byte order. The returned state feeds the next call,
// so the order of chained values matters.
u64 fnv1a_le64(u64 state, u64 value) {
    for (int i = 0; i < 8; ++i) {
        state ^= (value >> (8 * i)) & 0xff;
        state *= FNV_PRIME;
    }
    return state;
}

// The sample coordinate of a tile on one axis: its corner in world units, plus half a unit,
// in units of 4096.
f32 sample_coordinate(s64 tile) { return (f32(tile << CHUNK_SHIFT) + 0.5f) * SAMPLE_SCALE; }

// Both the one-tile and the four-tile path add their octaves here, so the two sums round alike.
// Regrouping the additions could flip a tile whose sum lies near zero.
f32 octave_sum(f32 o1, f32 o2, f32 o3, f32 o4, f32 o5) {
    f32 sum = o1 + o2 * 0.5f;
    sum = sum + o3 * 0.25f;
    sum = sum + o4 * 0.125f;
    sum = sum + o5 * 0.0625f;
    return sum;
}

// Must give the same bits as terrain_octave_sum for each tile, because the tree test mixes types
// from both paths. The scale runs 1, 2, 4, 8, 16; these factors are exact in f32, so both paths
// sample the same points.
std::array<f32, 4> octave_sum_x4(const std::array<f32, 4>& xs, f32 y) {
    std::array<f32, 4> octave[5];
    f32 scale = 1.0f;
    for (auto& o : octave) {
        std::array<f32, 4> scaled;
        for (int k = 0; k < 4; ++k) scaled[k] = xs[k] * scale;
        o = noise2x4(scaled, y * scale);
        scale = scale * 2.0f;
    }
    std::array<f32, 4> sums;
    for (int k = 0; k < 4; ++k) sums[k] = octave_sum(octave[0][k], octave[1][k], octave[2][k], octave[3][k], octave[4][k]);
    return sums;
}

// The eight neighbours, row by row from the row above, left to right.
bool neighbours_are_grass(world_tile tile, const TILE_TYPE* chunk_types, world_tile chunk_origin) {
    for (s64 dy = -1; dy <= 1; ++dy) {
        for (s64 dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            world_tile n(tile.x + dx, tile.y + dy);
            s64 lx = n.x - chunk_origin.x, ly = n.y - chunk_origin.y;
            // Inside the chunk the type is already known and equals procedural_terrain_type.
            bool inside = lx >= 0 && lx < CHUNK_TILES && ly >= 0 && ly < CHUNK_TILES;
            // For a tile in column 0, away from the corners, the three neighbours with lx = -1
            // belong to the next chunk and are recomputed. That chunk need not exist yet, and the
            // order in which chunks are generated cannot change the answer.
            TILE_TYPE type = inside ? chunk_types[lx + CHUNK_TILES * ly] : procedural_terrain_type(n);
            if (type == TILE_TYPE::WATER) return false;
        }
    }
    return true;
}

void place_on_grass(Chunk* chunk, EntityStorage* entities, world_tile tile, const TILE_TYPE* chunk_types,
                    world_tile chunk_origin) {
    // The chance first: the neighbour test recomputes terrain and is rarely needed.
    if (world_tile_chance(tile, CHANCE_TREE) > TREE_THRESHOLD && neighbours_are_grass(tile, chunk_types, chunk_origin))
        (void)add_generated_block_to_chunk<Tree>(chunk, tile);
    // The block attempts are independent chances, so one tile can pass several of them. Their
    // order decides which block stands there.
    if (world_tile_chance(tile, CHANCE_IRON_ORE) > IRON_ORE_THRESHOLD)
        (void)add_generated_block_to_chunk<IronOre>(chunk, tile);
    if (world_tile_chance(tile, CHANCE_BUSH) > BUSH_THRESHOLD) (void)add_generated_block_to_chunk<Bush>(chunk, tile);
    world_pos centre(f32(tile.x * TILE_SIZE + TILE_SIZE / 2), f32(tile.y * TILE_SIZE + TILE_SIZE / 2));
    // Cow and pig depend only on their own channels, so both can start at the same centre, even on
    // a tile that holds a tree.
    if (world_tile_chance(tile, CHANCE_COW) > COW_THRESHOLD) add_generated_entity_to_storage<Cow>(entities, centre);
    if (world_tile_chance(tile, CHANCE_PIG) > PIG_THRESHOLD) add_generated_entity_to_storage<Pig>(entities, centre);
}

}  // namespace

// Peaks at 0.75 on tile (0, 0) and fades with distance: 512 tiles away the exponent is -4.5 and
// the bump about 0.008. The exponential is taken in f64 and rounded to f32 once.
f32 central_mountain_bump(world_tile tile) {
    f32 x = f32(tile.x), y = f32(tile.y);
    f32 d = (x * x + y * y) / BUMP_DIVISOR;
    return 0.75f * f32(std::exp(f64(d)));
}

// At tile (0, 0) a value of -0.75 gives exactly 0 and is still GRASS; only a lower one is WATER.
TILE_TYPE terrain_type_from_noise(world_tile tile, f32 value) {
    return value + central_mountain_bump(tile) >= 0.0f ? TILE_TYPE::GRASS : TILE_TYPE::WATER;
}

f32 terrain_octave_sum(world_tile tile) {
    f32 sx = sample_coordinate(tile.x), sy = sample_coordinate(tile.y);
    f32 o1 = noise2(sx, sy);
    f32 o2 = noise2(sx + sx, sy + sy);
    f32 o3 = noise2(sx * 4, sy * 4);
    f32 o4 = noise2(sx * 8, sy * 8);
    f32 o5 = noise2(sx * 16, sy * 16);
    return octave_sum(o1, o2, o3, o4, o5);
}

TILE_TYPE procedural_terrain_type(world_tile tile) { return terrain_type_from_noise(tile, terrain_octave_sum(tile)); }

// Has to run once world_seed is set and before chunks are generated. Each prefix is rebuilt from
// the offset basis, so a repeated call with the same seed changes nothing.
void init_world_tile_chance() {
    for (s32 channel = 1; channel < CHANCE_CHANNEL_COUNT; ++channel)
        chance_prefix[channel] = fnv1a_le64(fnv1a_le64(FNV_OFFSET_BASIS, u64(world_seed)), u64(channel));
}

f32 world_tile_chance(world_tile tile, s32 channel) {
    BRIM_ASSERT(channel >= 0 && channel < CHANCE_CHANNEL_COUNT, "chance channel % outside 0..5", channel);
    u64 h = fnv1a_le64(fnv1a_le64(chance_prefix[channel], u64(tile.x)), u64(tile.y));
    return f32(h & 0xffffff) * (1.0f / 16777216.0f);
}

void generate_chunk_contents(Chunk* chunk, EntityStorage* entities) {
    if (!chunk) return;
    BRIM_ASSERT(entities, "chunk % generated without an entity storage", chunk->key);
    log_info(TOPIC_CONTENT, "Generating chunk %", chunk->key);

    world_tile origin = chunk_tile_to_world_tile(chunk->key, local_tile(0, 0), 0);
    // Every type of the chunk first, four tiles at a time, so the tree test finds its
    // neighbours inside the chunk without recomputing them.
    TILE_TYPE types[CHUNK_TILE_COUNT];
    for (s64 ly = 0; ly < CHUNK_TILES; ++ly) {
        f32 sy = sample_coordinate(origin.y + ly);
        // Steps by four, so CHUNK_TILES must be a multiple of 4; otherwise the last group would
        // spill into the next row.
        for (s64 lx = 0; lx < CHUNK_TILES; lx += 4) {
            std::array<f32, 4> xs;
            // Each coordinate comes from its own integer tile rather than from adding a step, so
            // it rounds as in procedural_terrain_type.
            for (int k = 0; k < 4; ++k) xs[k] = sample_coordinate(origin.x + lx + k);
            std::array<f32, 4> sums = octave_sum_x4(xs, sy);
            for (int k = 0; k < 4; ++k) {
                world_tile tile(origin.x + lx + k, origin.y + ly);
                types[lx + k + CHUNK_TILES * ly] = terrain_type_from_noise(tile, sums[k]);
            }
        }
    }

    // A separate pass, because the tree test also reads the row below: a tile in row 0 needs the
    // types of row 1.
    for (s64 ly = 0; ly < CHUNK_TILES; ++ly) {
        for (s64 lx = 0; lx < CHUNK_TILES; ++lx) {
            s64 index = lx + CHUNK_TILES * ly;
            world_tile tile = chunk_tile_to_world_tile(chunk->key, local_tile(lx, ly), 0);
            if (types[index] == TILE_TYPE::GRASS) place_on_grass(chunk, entities, tile, types, origin);
            chunk->tiles[index] = types[index];
        }
    }
}
