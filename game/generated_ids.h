// Generated ids of world-owned blocks and entities.
//
// What world generation makes belongs to the world owner and is made again from the seed
// whenever its chunk is generated, so it must carry the same id on every run: the rows kept for
// a felled tree or a wandering cow find it again by that id. A generated id is FNV-1a 64 over a
// 40-byte record (the constant 1, the world seed, the kind's enum value, zero padding, the tile
// x and y; every field little-endian), cut to 62 bits and marked with GENERATED_ID_BIT. Counter
// ids never carry that bit, so the two ranges never meet.
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/object.h"

struct EntityStorage;

// The seed of the world: with the tile, the only input of terrain, and part of every generated id.
inline constexpr s64 world_seed = 1337;

// The kind index is the class's BLOCK_TYPE (or ENTITY_TYPE) value; any other class hashes as 0.
block_id make_generated_block_id(Type block_class, world_tile tile);
entity_id make_generated_entity_id(Type entity_class, world_tile tile);
bool is_generated_block_id(block_id id);
bool is_generated_entity_id(entity_id id);
// An owned object keeps a non-zero id (raising the counter past it) or takes the next counter
// id; a world-owned object gets the generated id of its kind and tile (an entity: the tile under
// its position), whatever id it had.
void assign_generated_block_id(Block& block);
void assign_generated_entity_id(Entity& entity);
// assign_generated_entity_id for every live entity of the storage: cows, then worker units, then
// pigs, each in bucket order. Nothing for null.
void assign_generated_entity_ids(EntityStorage* storage);
