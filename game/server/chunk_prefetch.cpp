#include "game/server/chunk_prefetch.h"

#include "game/server/database.h"

const char* const CHUNK_GENERATED_BLOCK_OVERRIDES_SQL =
    "SELECT id, block_type, x, y, health, state, build_progress, needed_materials::text AS needed_materials, "
    "data::text AS data, deleted::text AS deleted FROM blocks WHERE generated = true AND x >= $1 AND x <= $2 AND y "
    ">= $3 AND y <= $4";
const char* const CHUNK_PLAYER_BLOCKS_SQL =
    "SELECT id, block_type, owner_id, x, y, health, state, build_progress, needed_materials::text AS "
    "needed_materials, data::text AS data FROM blocks WHERE generated = false AND deleted = false AND x >= $1 AND x "
    "<= $2 AND y >= $3 AND y <= $4";
const char* const CHUNK_ITEM_STACKS_SQL =
    "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, sl.owner_kind, sl.owner_key, sl.x, sl.y, "
    "sl.slot_index, sl.state AS slot_state FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id WHERE sl.x "
    ">= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4";
const char* const CHUNK_ENTITIES_SQL =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data FROM entities WHERE deleted = false AND x "
    ">= $1 AND x < $2 AND y >= $3 AND y < $4";

void db_add_chunk_tile_rectangle(DbParams& params, chunk_key key) {
    params.add_int8(key.x * CHUNK_TILES);
    params.add_int8(key.x * CHUNK_TILES + CHUNK_TILES - 1);
    params.add_int8(key.y * CHUNK_TILES);
    params.add_int8(key.y * CHUNK_TILES + CHUNK_TILES - 1);
}

void db_add_chunk_world_rectangle(DbParams& params, chunk_key key) {
    // The tile coordinate becomes a 32-bit float before it is scaled, so that the reader on the
    // main thread and the worker select the same rows.
    params.add_float4(f32(key.x * CHUNK_TILES) * f32(TILE_SIZE));
    params.add_float4(f32(key.x * CHUNK_TILES + CHUNK_TILES) * f32(TILE_SIZE));
    params.add_float4(f32(key.y * CHUNK_TILES) * f32(TILE_SIZE));
    params.add_float4(f32(key.y * CHUNK_TILES + CHUNK_TILES) * f32(TILE_SIZE));
}
