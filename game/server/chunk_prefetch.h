// The reads of a chunk's stored rows that a generation worker makes ahead of the chunk's
// hydration, on the worker's own synchronous connection.
//
// A generated chunk is hydrated on the main thread, which must not wait for the database while
// frames run. So once a worker has generated a chunk it reads every stored row the hydration
// will need (overrides and tombstones of generated blocks, the stored rows of its generated
// animals, player-built blocks, entities and item stacks) and hands the results over with the
// finished job. The readers on the main thread (block_rows.h, entity_rows.h, item_rows.h) take
// those results; when they must query themselves they send these same texts.
//
// Every procedure hands back the libpq result, failed ones too (a failed result carries its
// status; its error line is already logged), except the generated-entity read, which gives none
// for a failure. The caller owns what it gets and clears it. Any thread, on a connection no other
// thread uses.
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "engine/types.h"
#include "game/coordinates.h"

struct Chunk;
struct DbParams;
struct DbState;
struct EntityStorage;

// The chunk's stored rows, each bounded by its rectangle ($1..$4: x from, x to, y from, y to).
// Tile rectangles are inclusive at both ends; the entity rectangle is in world units, half-open.
extern const char* const CHUNK_GENERATED_BLOCK_OVERRIDES_SQL;
extern const char* const CHUNK_PLAYER_BLOCKS_SQL;
extern const char* const CHUNK_ITEM_STACKS_SQL;
extern const char* const CHUNK_ENTITIES_SQL;

// The chunk's tiles: 32 kx .. 32 kx + 31 and 32 ky .. 32 ky + 31, as four binary int8.
void db_add_chunk_tile_rectangle(DbParams& params, chunk_key key);
// The chunk's world rectangle [1024 kx, 1024 (kx + 1)) and the same in y, as four float4 texts
// (the tile coordinate as a 32-bit float times the tile size): an entity on a chunk border
// belongs to the chunk on its positive side.
void db_add_chunk_world_rectangle(DbParams& params, chunk_key key);

// The resident chunk a reader of the key's rows fills (for rows that join a chunk group, only
// once it has one). Without it the reader's prefetched result is cleared, since the reader owns
// it, and null comes back.
Chunk* db_chunk_to_hydrate(chunk_key key, PGresult* prefetched, bool needs_group);

// The runner of the three tile-bounded reads: begin line, the statement with a binary result,
// its check, and the finish line when the check passes.
PGresult* db_prefetch_tile_chunk_query(DbState& worker, chunk_key key, std::string_view table, const char* sql);
PGresult* db_prefetch_generated_block_overrides_for_chunk(DbState& worker, chunk_key key);
PGresult* db_prefetch_blocks_for_chunk(DbState& worker, chunk_key key);
PGresult* db_prefetch_items_for_chunk(DbState& worker, chunk_key key);
PGresult* db_prefetch_entities_for_chunk(DbState& worker, chunk_key key);

// The stored rows, deleted ones included, whose ids are those of the storage's generated
// candidates (live entities with a generated id; cows, then worker units, then pigs, in bucket
// order). None when there is no candidate or the read failed.
PGresult* db_prefetch_generated_entities_for_storage(DbState& worker, const EntityStorage* storage);

// Whether a row of the result has the id in its "id" column (binary int8); false for no result,
// id 0 or no such column.
bool db_entity_result_contains_id(const PGresult* result, entity_id id);
