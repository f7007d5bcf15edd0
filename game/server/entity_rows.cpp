/*
 * Turns live entities into rows and a chunk's rows back into live entities. A write that is
 * deferred only marks the entity; the frame flush later calls the same function again, and that
 * call builds the parameters and hands the statement to db_write_row. In the other direction
 * db_read_entities_for_chunk fetches and checks the rows, db_inject_entity picks the class, and
 * inject builds, stores and registers the record. Both directions go through the type registry of
 * the database state, which ties a class to the number in entity_type.
 */
#include "game/server/entity_rows.h"

#include <limits>
#include <string>

#include "definitions.h"
#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_type_names.h"

namespace {

// One statement serves an entity's first write and its later ones. Setting deleted to false also
// revives a row that was marked deleted under the same id.
constexpr const char* UPSERT_ENTITY_SQL =
    "INSERT INTO entities(id, entity_type, owner_id, x, y, health, data, deleted) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, false) ON CONFLICT (id) DO UPDATE SET entity_type = EXCLUDED.entity_type, owner_id = EXCLUDED.owner_id, x "
    "= EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, deleted = false";
constexpr const char* SOFT_DELETE_ENTITY_SQL = "UPDATE entities SET deleted = true WHERE id = $1";
constexpr const char* DELETE_ENTITY_SQL = "DELETE FROM entities WHERE id = $1";

// Without a connection nothing counts as deferred, so the writers go on to report the failure
// instead of marking an entity that no flush could write.
bool defers_writes(const DbState& state) { return state.connection && db_writes_deferred(state); }

template <class K>
void inject(ChunkGroup& group, entity_id id, player_id owner, world_pos p, s32 health, std::string_view data) {
    K record;
    // A text that does not read leaves the initial values: the row's base fields still make a
    // usable entity.
    if (!data.empty()) (void)entity_specialization_from_json(record, data);
    // The base fields come after the text so that the row's columns win over anything the text
    // set, and health comes after init_entity so that the stored value is the one that stays.
    init_entity(record, id, owner, p);
    record.object_type = type_of<Entity>();
    record.entity_type = type_of<K>();
    record.health = health;
    entity_storage_add(group.entities, record);
    register_entity_in_group(id, &group);
    remember_entity_id(id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

DbRowWrite db_upsert_entity(DbState& state, Entity& entity) {
    // The result holds ok, deferred and the error text, in that order. The flush's own call must
    // get past this branch, or it would mark the entity again instead of writing it.
    if (defers_writes(state)) {
        entity_mark_persist_dirty(&entity);
        return {true, true, {}};
    }
    if (!state.connection) return {false, false, "upsert.entities: no database connection"};

    // Zero means the class has no registered type. Returning before any statement is sent lets the
    // flush see a refused row and clear its flag, rather than try again every frame.
    s64 type_id = db_entity_type_id(state, entity.entity_type);
    if (type_id == 0) {
        std::string error =
            format("upsert.entities: unknown entity_type % (not seeded)", db_entity_type_name(entity.entity_type));
        log_error(TOPIC_DATABASE, "%", error);
        return {false, false, std::move(error)};
    }

    std::string data = entity_specialization_to_json(entity);
    DbParams params;
    // The parameters are matched by position, so they must be added in the order $1 to $7 of the
    // statement.
    params.add_u64(u64(entity.id));
    params.add_int8(type_id);
    params.add_u64(u64(entity.owner_id));
    params.add_text(float_text(f64(entity.p.x)));
    params.add_text(float_text(f64(entity.p.y)));
    params.add_int8(s64(entity.health));
    params.add_text(data);
    f64 start = db_log_begin("upsert", "entities", UPSERT_ENTITY_SQL,
                             format("id=% type=% p=%", entity.id, db_entity_type_name(entity.entity_type), entity.p));
    return db_write_row(state, UPSERT_ENTITY_SQL, params, "upsert", "entities", u64(entity.id), 1, start);
}

DbRowWrite db_delete_entity(DbState& state, entity_id id) {
    if (defers_writes(state)) {
        // The record stays in memory here. The flush collects entities with the DESTROYED bit,
        // calls this function again to send the delete, and removes the record only once that was
        // submitted.
        Entity* entity = get_entity_raw(id);
        if (!entity) return {false, false, {}};
        (void)set_entity_destroyed(*entity, get_entity_group(id));
        return {true, true, {}};
    }
    if (!state.connection) return {false, false, "delete.entities: no database connection"};

    // A generated entity would come back with its chunk: its row stays, marked deleted.
    const char* sql = (u64(id) & GENERATED_ID_BIT) != 0 ? SOFT_DELETE_ENTITY_SQL : DELETE_ENTITY_SQL;
    DbParams params;
    params.add_u64(u64(id));
    f64 start = db_log_begin("delete", "entities", sql, format("id=%", id));
    return db_write_row(state, sql, params, "delete", "entities", u64(id), -1, start);
}

// ---------------------------------------------------------------------------------------------
// The chunk read

void db_inject_entity(ChunkGroup* group, Type entity_type, entity_id id, player_id owner, world_pos p, s32 health,
                      std::string_view data) {
    if (!group) return;
    if (get_entity(id)) {
        // Two live records with one id would split every later write and lookup between them.
        log_warning(TOPIC_DATABASE, "read.entities: entity % is already live; skipping.", id);
        return;
    }
    // Turns the runtime type into a template argument: the lambda runs for each kind, and only the
    // one whose type matches injects.
    EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
        if (entity_type == type_of<K>()) inject<K>(*group, id, owner, p, health, data);
    });
}

void db_read_entities_for_chunk(DbState& state, chunk_key key, PGresult* prefetched, bool allow_query) {
    // The early returns free nothing themselves: releasing a prefetched result on those paths is
    // left to the helpers it is passed to.
    Chunk* chunk = db_chunk_to_hydrate(key, prefetched, true);
    if (!chunk) return;

    DbParams params;
    db_add_chunk_world_rectangle(params, key);
    DbChunkRead read =
        db_read_chunk_rows(state, prefetched, allow_query, CHUNK_ENTITIES_SQL, params, "entities", format("chunk=%", key));
    PGresult* result = read.result;
    f64 start = read.start;
    if (!result) return;

    int c_id = PQfnumber(result, "id");
    int c_type = PQfnumber(result, "entity_type");
    int c_owner = PQfnumber(result, "owner_id");
    int c_x = PQfnumber(result, "x");
    int c_y = PQfnumber(result, "y");
    int c_health = PQfnumber(result, "health");
    int c_data = PQfnumber(result, "data");
    int rows = PQntuples(result);
    // PQfnumber gives -1 for a missing column. Without one of these six no row is read, but a
    // missing data column only leaves each entity with its class's initial values.
    bool columns_found = c_id >= 0 && c_type >= 0 && c_owner >= 0 && c_x >= 0 && c_y >= 0 && c_health >= 0;
    for (int row = 0; columns_found && row < rows; ++row) {
        s64 id = db_int8_value(result, row, c_id);
        s64 type_id = db_int8_value(result, row, c_type);
        s64 owner = db_int8_value(result, row, c_owner);
        world_pos p(db_float4_value(result, row, c_x), db_float4_value(result, row, c_y));
        // Read as 64 bits and range-checked before the cast to s32: 2147483648 is skipped instead
        // of wrapping to a negative health.
        s64 health = db_int8_value(result, row, c_health);
        std::string_view data = c_data < 0 ? std::string_view{} : db_text_value(result, row, c_data);

        // The writers never store these; such a row names no entity the server could have made.
        if (id <= 0 || owner < 0 || health < std::numeric_limits<s32>::min() ||
            health > std::numeric_limits<s32>::max())
            continue;

        Type type = db_entity_type_from_id(state, type_id);
        if (!type || type == type_of<Empty>()) {
            log_warning(TOPIC_DATABASE, "read.entities: entity % has unknown entity_type id=% (not in registry); skipping.",
                        id, type_id);
            continue;
        }
        db_inject_entity(chunk->group, type, entity_id(u64(id)), player_id(u64(owner)), p, s32(health), data);
        // The flag records that a row exists, so destroying the entity later sends a delete. An
        // entity that was already live under this id gets it too, since the row is there either
        // way.
        if (Entity* entity = get_entity(entity_id(u64(id)))) entity->db_saved = true;
    }
    PQclear(result);
    // The logged count is of the rows returned, skipped ones included.
    db_log_finish("read", "entities", rows, "", start);
}
