// World coordinates: positions in world units, tiles, chunk keys and tiles inside a chunk,
// every conversion between them and the hash of coordinate-keyed tables.
//
// Positions are world units (f32); tiles, chunk keys and tiles inside a chunk are integer
// pairs. Each is its own type, so a tile cannot be handed over where a chunk key is expected.
// The y axis grows downward. A tile is 32 world units and a chunk 32 by 32 tiles, so a chunk
// measures 1024 units; the coarser levels of the level table keep the chunk's measure and
// make its tiles larger. Every rounding of a negative coordinate goes toward negative
// infinity (floor, arithmetic shift, floor division), never toward zero. Integer coordinate
// arithmetic wraps; a broken level or local tile stops the process.
//
// Records include this header, never game/chunk.h: the tile map there holds records.
#pragma once

#include <concepts>
#include <functional>

#include "engine/math.h"
#include "engine/reflection.h"
#include "engine/types.h"

// An integer coordinate of one kind over vec2l. It is made from two components or, only
// explicitly, from a plain vec2l; it never converts into a coordinate of another kind.
template <class Tag>
struct DistinctVec2l : vec2l {
    constexpr DistinctVec2l() = default;
    constexpr DistinctVec2l(s64 x_, s64 y_) : vec2l{x_, y_} {}
    constexpr explicit DistinctVec2l(const vec2l& v) : vec2l(v) {}
};

// Comparing coordinates of two kinds is a mistake, not a false result.
template <class A, class B>
    requires(!std::same_as<A, B>)
bool operator==(const DistinctVec2l<A>&, const DistinctVec2l<B>&) = delete;

struct world_tile_tag {};
struct chunk_key_tag {};
struct local_tile_tag {};
// A tile of the world at level 0.
using world_tile = DistinctVec2l<world_tile_tag>;
// A chunk: its first tile is key * 32, its world origin key * 1024 units.
using chunk_key = DistinctVec2l<chunk_key_tag>;
// A tile inside one chunk, 0..31 on each axis.
using local_tile = DistinctVec2l<local_tile_tag>;

// A position in world units. Vector arithmetic on positions gives a plain vec2, which becomes
// a position again implicitly: it is the only float coordinate, so nothing can be confused.
struct world_pos : vec2 {
    constexpr world_pos() = default;
    constexpr world_pos(f32 x_, f32 y_) : vec2{x_, y_} {}
    constexpr world_pos(const vec2& v) : vec2(v) {}
};

inline constexpr s64 TILE_SIZE = 32;           // world units per tile at level 0
inline constexpr s64 CHUNK_TILES = 32;         // tiles per chunk and axis at level 0
inline constexpr s64 CHUNK_SHIFT = 5;          // tile >> CHUNK_SHIFT is its chunk at level 0
// Tiles of one chunk, numbered x + 32 * y.
inline constexpr s64 CHUNK_TILE_COUNT = CHUNK_TILES * CHUNK_TILES;
// World units per chunk and axis, every level.
inline constexpr s64 CHUNK_WORLD_SIZE = CHUNK_TILES * TILE_SIZE;

struct ChunkLevel {
    s64 tiles_per_chunk;  // per axis
    s64 tile_size;        // world units
};
inline constexpr s32 CHUNK_LEVEL_COUNT = 6;
inline constexpr ChunkLevel CHUNK_LEVELS[CHUNK_LEVEL_COUNT] = {
    {32, 32}, {16, 64}, {8, 128}, {4, 256}, {2, 512}, {1, 1024},
};
// The level's row of the table; a level outside 0..5 stops the process.
const ChunkLevel& chunk_level(s32 level);

// floor(pos / tile size) per axis, the quotient in f32: -0.5 -> -1, -32.0 -> -1, -32.5 -> -2.
world_tile world_to_tile(world_pos pos, s32 level);
// The level-0 tile shifted right by 5 per axis.
chunk_key world_to_chunk(world_pos pos);
// Floor division by the level's tiles per chunk: at level 0, -1..-32 -> -1, -33 -> -2.
chunk_key tile_to_chunk(world_tile tile, s32 level);
// The tile's place in its chunk, 0 <= result < tiles per chunk (at level 0 the low 5 bits).
local_tile world_tile_to_chunk_tile(world_tile tile, s32 level);
// key * tiles per chunk + local per axis; a local component outside 0..31 stops the process.
world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s32 level);
// The tile's corner with the smaller x and y.
world_pos tile_to_world(world_tile tile, s32 level);
// The tile's centre.
world_pos tile_middle_to_world(world_tile tile, s32 level);
// The middle of the tile's bottom edge (the edge with the larger y).
world_pos tile_to_world_bottom_middle(world_tile tile, s32 level);
// The chunk's origin, f32(key * 1024) per axis.
world_pos chunk_to_world(chunk_key key);
// (f32(key) * f32(tiles per chunk) + f32(local)) * f32(tile size) per axis, all in f32.
world_pos chunk_tile_to_world_space(chunk_key key, local_tile local, s32 level);

// The inclusive level-0 tile rectangle of a chunk.
struct ChunkExtent {
    world_tile first;
    world_tile last;
};
ChunkExtent chunk_extent(chunk_key key);

// Component-wise, wrapping 64-bit arithmetic.
chunk_key operator+(chunk_key a, chunk_key b);
chunk_key operator-(chunk_key a, chunk_key b);
chunk_key operator*(chunk_key a, s64 s);
world_tile operator+(world_tile a, world_tile b);
world_tile operator-(world_tile a, world_tile b);
world_tile operator*(world_tile a, s64 s);

constexpr bool chunk_key_equal(chunk_key a, chunk_key b) { return a == b; }
constexpr bool world_tile_equal(world_tile a, world_tile b) { return a == b; }
constexpr bool local_tile_equal(local_tile a, local_tile b) { return a == b; }

// The straight-line distance in tiles: differences in s64, squares and sum in f32, the root in
// f64 narrowed to f32.
f32 distance(world_tile a, world_tile b);

// The hash of every table keyed by a coordinate: hash_vec2l's rule, whatever the kind, so
// equal components hash equally.
u32 hash_chunk_key(chunk_key key);
u32 hash_world_tile(world_tile key);
u32 hash_local_tile(local_tile key);

template <>
struct std::hash<chunk_key> {
    size_t operator()(chunk_key key) const noexcept { return hash_chunk_key(key); }
};
template <>
struct std::hash<world_tile> {
    size_t operator()(world_tile key) const noexcept { return hash_world_tile(key); }
};
template <>
struct std::hash<local_tile> {
    size_t operator()(local_tile key) const noexcept { return hash_local_tile(key); }
};

// Member tables of the coordinate records, which records embed (a tile is {"x", "y"} in JSON
// texts and 16 bytes on the wire, a position 8).
BRIM_REFLECT(vec2, field("x", &vec2::x, Editor), field("y", &vec2::y, Editor))
BRIM_REFLECT(vec2l, field("x", &vec2l::x), field("y", &vec2l::y))
BRIM_REFLECT(vec3, field("x", &vec3::x), field("y", &vec3::y), field("z", &vec3::z))
BRIM_REFLECT(world_pos, field("x", &world_pos::x), field("y", &world_pos::y))
BRIM_REFLECT(world_tile, field("x", &world_tile::x), field("y", &world_tile::y))
BRIM_REFLECT(chunk_key, field("x", &chunk_key::x), field("y", &chunk_key::y))
BRIM_REFLECT(local_tile, field("x", &local_tile::x), field("y", &local_tile::y))
