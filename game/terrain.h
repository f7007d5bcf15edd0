// Procedural terrain: the tile types, the per-tile chances and the objects generation places.
//
// Everything here is a pure function of the world seed and the tile, so a tile gets the same
// type, trees, ore, bushes and animals on every run. The octave sum of five noise octaves plus a
// Gaussian bump around tile (0, 0) decides WATER or GRASS; seeded FNV-1a chances on five
// channels decide what stands on a GRASS tile. All arithmetic is f32, one rounding per
// operation, in a fixed order (see game/noise/noise.h), so the results are the same bits on
// every machine. Only constant data is read: any number of threads may call these at once.
#pragma once

#include "engine/types.h"
#include "game/chunk.h"
#include "game/coordinates.h"

struct EntityStorage;

// The channels of world_tile_chance.
inline constexpr s32 CHANCE_TREE = 1;
inline constexpr s32 CHANCE_BUSH = 2;
inline constexpr s32 CHANCE_COW = 3;
inline constexpr s32 CHANCE_PIG = 4;
inline constexpr s32 CHANCE_IRON_ORE = 5;

// A channel places its object when the chance is greater than its threshold (f32 constants:
// 0.9f is k = 15099494 of 2^24, so k > 15099494 places).
inline constexpr f32 TREE_THRESHOLD = 0.9f;
inline constexpr f32 IRON_ORE_THRESHOLD = 0.9f;
inline constexpr f32 BUSH_THRESHOLD = 0.999f;
inline constexpr f32 COW_THRESHOLD = 0.999f;
inline constexpr f32 PIG_THRESHOLD = 0.9995f;

// 0.75 * exp(-(x^2 + y^2) / (2 * (512/3)^2)): keeps the land around tile (0, 0) dry.
f32 central_mountain_bump(world_tile tile);
// GRASS when value + the bump >= 0, else WATER.
TILE_TYPE terrain_type_from_noise(world_tile tile, f32 value);
// The octave sum of five noise octaves at the sample point half a world unit inside the tile's
// corner, in units of four chunks.
f32 terrain_octave_sum(world_tile tile);
TILE_TYPE procedural_terrain_type(world_tile tile);

// Fills the five channel prefixes from the world seed; before it every chance is wrong.
void init_world_tile_chance();
// k / 2^24 with k the low 24 bits of FNV-1a 64 over seed, channel, x and y (8 little-endian
// bytes each). A channel outside 0..5 stops the process; channel 0 is not used.
f32 world_tile_chance(world_tile tile, s32 channel);

// Fills the chunk's tiles and block storage and puts its animals into `entities`, row by row:
// on each GRASS tile a tree (chance and eight GRASS neighbours, looked up by terrain, never in
// stored tiles), iron ore, a bush, a cow and a pig, each by its channel. A tile holds at most
// one block, so a tree wins over ore and ore over a bush. The blocks and animals get no ids.
// Nothing happens without a chunk; a missing entity storage stops the process.
void generate_chunk_contents(Chunk* chunk, EntityStorage* entities);
