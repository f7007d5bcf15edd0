/*
 * Reads a chunk's stored rows on a worker's database connection. The bounded reads share one path:
 * a rectangle is worked out from the chunk key, bound as $1 to $4 and run by run_bounded_prefetch,
 * which logs and checks but passes a failed result on. The read for generated animals collects ids
 * from the storage instead, builds an IN list of that length and returns null on failure. Results
 * are requested in binary, which db_entity_result_contains_id depends on. db_chunk_to_hydrate
 * serves the consuming side and settles who clears a prefetched result.
 */
#include "game/server/chunk_prefetch.h"

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/object_storage.h"
#include "game/chunk.h"
#include "game/server/database.h"

// There is no filter on deleted: a removed generated block must come back as a row, or the
// hydration could not know to remove it. The ::text casts make those columns arrive as plain
// characters although the result is binary.
const char* const CHUNK_GENERATED_BLOCK_OVERRIDES_SQL =
    "SELECT id, block_type, x, y, health, state, build_progress, needed_materials::text AS needed_materials, "
    "data::text AS data, deleted::text AS deleted FROM blocks WHERE generated = true AND x >= $1 AND x <= $2 AND y "
    ">= $3 AND y <= $4";
const char* const CHUNK_PLAYER_BLOCKS_SQL =
    "SELECT id, block_type, owner_id, x, y, health, state, build_progress, needed_materials::text AS "
    "needed_materials, data::text AS data FROM blocks WHERE generated = false AND deleted = false AND x >= $1 AND x "
    "<= $2 AND y >= $3 AND y <= $4";
// The position belongs to the slot, not the stack, so the join bounds the read by sl.x and sl.y; a
// stack with no slot row yields nothing.
const char* const CHUNK_ITEM_STACKS_SQL =
    "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, sl.owner_kind, sl.owner_key, sl.x, sl.y, "
    "sl.slot_index, sl.state AS slot_state FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id WHERE sl.x "
    ">= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4";
// The upper bounds are strict, unlike in the block and item reads, so that a position exactly on a
// border is read for one chunk only.
const char* const CHUNK_ENTITIES_SQL =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data FROM entities WHERE deleted = false AND x "
    ">= $1 AND x < $2 AND y >= $3 AND y < $4";

// For kx = -1 this gives -32 to -1 and for kx = 0 it gives 0 to 31, so neighbours share no tile.
// The order of the calls must match $1 to $4 in the statements.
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
    // The upper edge comes from the same integer as the next chunk's lower edge, so the two floats
    // are equal and no position falls between chunks. For kx = 2 it is 96 * 32 = 3072, also the
    // lower edge of kx = 3.
    params.add_float4(f32(key.x * CHUNK_TILES + CHUNK_TILES) * f32(TILE_SIZE));
    params.add_float4(f32(key.y * CHUNK_TILES) * f32(TILE_SIZE));
    params.add_float4(f32(key.y * CHUNK_TILES + CHUNK_TILES) * f32(TILE_SIZE));
}

// On success the prefetched result still belongs to the caller; on null it has already been
// cleared and must not be used again. With needs_group set, a resident chunk without a group
// counts as missing.
Chunk* db_chunk_to_hydrate(chunk_key key, PGresult* prefetched, bool needs_group) {
    Chunk* chunk = get_chunk(key);
    if (chunk && (!needs_group || chunk->group)) return chunk;
    if (prefetched) PQclear(prefetched);
    return nullptr;
}

namespace {

// One bounded read: begin line, the statement with a binary result, its check, and the finish
// line when it passed. A failed result goes to the consumer as well: it tells a failed read
// from none at all.
PGresult* run_bounded_prefetch(DbState& worker, chunk_key key, std::string_view table, const char* sql,
                               const DbParams& params) {
    std::string params_text = format("chunk=%", key);
    f64 start = db_log_begin("prefetch", table, sql, params_text);
    PGresult* result = PQexecParams(worker.connection, sql, params.count, params.types, params.values,
                                    params.lengths, params.formats, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "prefetch", table);
    if (check.ok) db_log_finish("prefetch", table, PQntuples(result), params_text, start);
    return result;
}

}  // namespace

PGresult* db_prefetch_tile_chunk_query(DbState& worker, chunk_key key, std::string_view table, const char* sql) {
    DbParams params;
    db_add_chunk_tile_rectangle(params, key);
    return run_bounded_prefetch(worker, key, table, sql, params);
}

PGresult* db_prefetch_generated_block_overrides_for_chunk(DbState& worker, chunk_key key) {
    return db_prefetch_tile_chunk_query(worker, key, "blocks.generated", CHUNK_GENERATED_BLOCK_OVERRIDES_SQL);
}

PGresult* db_prefetch_blocks_for_chunk(DbState& worker, chunk_key key) {
    return db_prefetch_tile_chunk_query(worker, key, "blocks", CHUNK_PLAYER_BLOCKS_SQL);
}

PGresult* db_prefetch_items_for_chunk(DbState& worker, chunk_key key) {
    return db_prefetch_tile_chunk_query(worker, key, "items", CHUNK_ITEM_STACKS_SQL);
}

PGresult* db_prefetch_entities_for_chunk(DbState& worker, chunk_key key) {
    DbParams params;
    db_add_chunk_world_rectangle(params, key);
    return run_bounded_prefetch(worker, key, "entities", CHUNK_ENTITIES_SQL, params);
}

namespace {

constexpr const char* STORED_GENERATED_ENTITIES_SQL_PREFIX =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data, deleted::text AS deleted FROM entities "
    "WHERE id IN (";

// The live entities of the storage with a generated id, kind by kind in enum order, each kind in
// bucket and slot order.
std::vector<u64> generated_entity_candidates(const EntityStorage& storage) {
    std::vector<u64> ids;
    // The order fixed here becomes the parameter order: ids[i] is bound to placeholder number i +
    // 1.
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(storage).for_each([&](const K& entity) {
            u64 id = u64(entity.id);
            if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
            if (id == 0 || (id & GENERATED_ID_BIT) == 0) return;
            ids.push_back(id);
        });
    });
    return ids;
}

}  // namespace

PGresult* db_prefetch_generated_entities_for_storage(DbState& worker, const EntityStorage* storage) {
    // Null from here or from the empty list below means no query was sent; the caller cannot tell
    // that from a failed one.
    if (!storage || storage->count <= 0) return nullptr;
    std::vector<u64> ids = generated_entity_candidates(*storage);
    if (ids.empty()) return nullptr;

    // A job may hold thousands of candidates: the texts and arrays live on the heap rather than in
    // the worker's temporary storage, and DbParams' fixed arrays cannot hold them.
    std::string sql = STORED_GENERATED_ENTITIES_SQL_PREFIX;
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // Three ids give "$1, $2, $3" before the closing bracket. An empty list would leave "IN
        // ()", a syntax error, which the early return rules out.
        sql += i == 0 ? "$" : ", $";
        sql += std::to_string(i + 1);
        texts.push_back(std::to_string(ids[i]));
    }
    sql += ")";
    std::vector<Oid> types(ids.size(), DB_OID_INT8);
    std::vector<const char*> values(ids.size());
    std::vector<int> lengths(ids.size());
    std::vector<int> formats(ids.size(), DB_FORMAT_TEXT);
    for (size_t i = 0; i < ids.size(); ++i) {
        // The pointers are taken only once texts is complete, and texts must stay unchanged until
        // PQexecParams returns, since values does not own the characters.
        values[i] = texts[i].c_str();
        lengths[i] = int(texts[i].size());
    }

    std::string params_text = format("count=%", ids.size());
    f64 start = db_log_begin("prefetch", "entities.generated", sql, params_text);
    PGresult* result = PQexecParams(worker.connection, sql.c_str(), int(ids.size()), types.data(), values.data(),
                                    lengths.data(), formats.data(), DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "prefetch", "entities.generated");
    if (!check.ok) {
        if (result) PQclear(result);
        return nullptr;
    }
    db_log_finish("prefetch", "entities.generated", PQntuples(result), params_text, start);
    return result;
}

// Scans the rows one by one, so testing many entities costs rows times entities. The result must
// be binary, because the id is read as an int8.
bool db_entity_result_contains_id(const PGresult* result, entity_id id) {
    if (!result || u64(id) == 0) return false;
    int column = PQfnumber(result, "id");
    if (column < 0) return false;
    for (int row = 0, rows = PQntuples(result); row < rows; ++row)
        if (u64(db_int8_value(result, row, column)) == u64(id)) return true;
    return false;
}
