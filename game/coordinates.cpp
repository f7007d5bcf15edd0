/*
 * Converts between world positions, tiles, chunk keys and tiles within a chunk, with the size and
 * tile count of each level taken from one table through chunk_level. Positions become tiles by a
 * floored f32 division, and tiles become chunks by integer floor division, so negative coordinates
 * follow the same grid as positive ones. The way back multiplies by the same table values. Integer
 * results wrap on overflow, while positions are f32 and lose exactness far from the origin.
 */
#include "game/coordinates.h"

#include <cmath>

#include "engine/assert.h"

namespace {

// Signed overflow is undefined in C++; coordinates wrap instead.
constexpr s64 wrap_add(s64 a, s64 b) { return s64(u64(a) + u64(b)); }
constexpr s64 wrap_sub(s64 a, s64 b) { return s64(u64(a) - u64(b)); }
constexpr s64 wrap_mul(s64 a, s64 b) { return s64(u64(a) * u64(b)); }

// Rounds toward negative infinity; n > 0.
constexpr s64 floor_div(s64 t, s64 n) { return t >= 0 ? t / n : (t + 1) / n - 1; }

// The floor must come before the cast, which alone would cut toward zero: -40 / 32 is -1.25,
// giving tile -2 and not -1.
s64 floor_to_tile(f32 coordinate, f32 size) {
    f32 quotient = coordinate / size;
    return s64(std::floor(quotient));
}

}  // namespace

const ChunkLevel& chunk_level(s32 level) {
    BRIM_ASSERT(level >= 0 && level < CHUNK_LEVEL_COUNT, "chunk level % outside 0..5", level);
    return CHUNK_LEVELS[level];
}

world_tile world_to_tile(world_pos pos, s32 level) {
    f32 size = f32(chunk_level(level).tile_size);
    return {floor_to_tile(pos.x, size), floor_to_tile(pos.y, size)};
}

chunk_key world_to_chunk(world_pos pos) {
    world_tile tile = world_to_tile(pos, 0);
    // The shift of a negative tile also rounds down: -33 >> 5 is -2, the same as floor division by
    // 32.
    return {tile.x >> CHUNK_SHIFT, tile.y >> CHUNK_SHIFT};
}

chunk_key tile_to_chunk(world_tile tile, s32 level) {
    s64 n = chunk_level(level).tiles_per_chunk;
    // At level 2 a chunk has 8 tiles per axis, so tile -9 gives (-9 + 1) / 8 - 1 = -2.
    return {floor_div(tile.x, n), floor_div(tile.y, n)};
}

local_tile world_tile_to_chunk_tile(world_tile tile, s32 level) {
    s64 n = chunk_level(level).tiles_per_chunk;
    // Subtracting the chunk's first tile keeps the result from going negative, as % would: at
    // level 2, tile -9 lies in chunk -2, and -9 + 16 = 7.
    return {tile.x - floor_div(tile.x, n) * n, tile.y - floor_div(tile.y, n) * n};
}

world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s32 level) {
    s64 n = chunk_level(level).tiles_per_chunk;
    BRIM_ASSERT(local.x >= 0 && local.x < CHUNK_TILES && local.y >= 0 && local.y < CHUNK_TILES,
                "local tile % outside 0..31 (chunk %)", local, key);
    // Undoes the split above: chunk -2 and local 7 at level 2 give -16 + 7 = -9.
    return {wrap_add(wrap_mul(key.x, n), local.x), wrap_add(wrap_mul(key.y, n), local.y)};
}

world_pos tile_to_world(world_tile tile, s32 level) {
    f32 size = f32(chunk_level(level).tile_size);
    return {f32(tile.x) * size, f32(tile.y) * size};
}

world_pos tile_middle_to_world(world_tile tile, s32 level) {
    s64 size = chunk_level(level).tile_size;
    f32 half = f32(size / 2);
    return {f32(tile.x) * f32(size) + half, f32(tile.y) * f32(size) + half};
}

world_pos tile_to_world_bottom_middle(world_tile tile, s32 level) {
    world_pos middle = tile_middle_to_world(tile, level);
    f32 size = f32(chunk_level(level).tile_size);
    // Half a tile is added because y grows downward: tile (0, 0) at level 0 gives (16, 32).
    return {middle.x, middle.y + size * 0.5f};
}

world_pos chunk_to_world(chunk_key key) {
    // The product is formed in integers and rounded once, on conversion to f32.
    return {f32(s64(u64(key.x) * u64(CHUNK_WORLD_SIZE))), f32(s64(u64(key.y) * u64(CHUNK_WORLD_SIZE)))};
}

world_pos chunk_tile_to_world_space(chunk_key key, local_tile local, s32 level) {
    const ChunkLevel& l = chunk_level(level);
    f32 n = f32(l.tiles_per_chunk);
    f32 size = f32(l.tile_size);
    return {(f32(key.x) * n + f32(local.x)) * size, (f32(key.y) * n + f32(local.y)) * size};
}

ChunkExtent chunk_extent(chunk_key key) {
    // Chunk -1 covers tiles -32 to -1, and chunk 2 covers 64 to 95.
    world_tile first{wrap_mul(key.x, CHUNK_TILES), wrap_mul(key.y, CHUNK_TILES)};
    world_tile last{wrap_add(first.x, CHUNK_TILES - 1), wrap_add(first.y, CHUNK_TILES - 1)};
    return {first, last};
}

chunk_key operator+(chunk_key a, chunk_key b) { return {wrap_add(a.x, b.x), wrap_add(a.y, b.y)}; }
chunk_key operator-(chunk_key a, chunk_key b) { return {wrap_sub(a.x, b.x), wrap_sub(a.y, b.y)}; }
chunk_key operator*(chunk_key a, s64 s) { return {wrap_mul(a.x, s), wrap_mul(a.y, s)}; }
world_tile operator+(world_tile a, world_tile b) { return {wrap_add(a.x, b.x), wrap_add(a.y, b.y)}; }
world_tile operator-(world_tile a, world_tile b) { return {wrap_sub(a.x, b.x), wrap_sub(a.y, b.y)}; }
world_tile operator*(world_tile a, s64 s) { return {wrap_mul(a.x, s), wrap_mul(a.y, s)}; }

f32 distance(world_tile a, world_tile b) {
    f32 dx = f32(wrap_sub(b.x, a.x));
    f32 dy = f32(wrap_sub(b.y, a.y));
    // Even the largest differences, near 2^63, square and add up to about 2^127, which f32 can
    // still hold.
    f32 sum = dx * dx + dy * dy;
    return f32(std::sqrt(f64(sum)));
}

u32 hash_chunk_key(chunk_key key) { return hash_vec2l(key); }
u32 hash_world_tile(world_tile key) { return hash_vec2l(key); }
u32 hash_local_tile(local_tile key) { return hash_vec2l(key); }
