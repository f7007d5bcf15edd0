// The type-name tables. The class lists are the kind lists of the object model, in enum order,
// so a kind added at the end of its list is seeded with the next id of its table and every older
// id stays. The database hands out the ids; only the names are fixed, which is why the maps are
// read back after every seed instead of being derived from the enums.
#include "game/server/database_type_names.h"

#include <string>
#include <vector>

#include "game/object.h"

namespace {

struct TypeNameTableSql {
    const char* table;
    const char* insert;
    const char* select;
};

constexpr TypeNameTableSql ENTITY_TYPES_SQL = {
    "entity_types", "INSERT INTO entity_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
    "SELECT id, name FROM entity_types"};
constexpr TypeNameTableSql BLOCK_TYPES_SQL = {
    "block_types", "INSERT INTO block_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
    "SELECT id, name FROM block_types"};
constexpr TypeNameTableSql ITEM_TYPES_SQL = {
    "item_types", "INSERT INTO item_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
    "SELECT id, name FROM item_types"};
constexpr TypeNameTableSql TASK_TYPES_SQL = {
    "task_types", "INSERT INTO task_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
    "SELECT id, name FROM task_types"};

// The classes of a family in enum order, from the object model's family tables.
std::vector<Type> family_classes(s32 (*count)(), u8 (*value_at)(s32), Type (*class_of)(u8)) {
    std::vector<Type> classes;
    for (s32 i = 0; i < count(); ++i) classes.push_back(class_of(value_at(i)));
    return classes;
}

// Synchronous on the main connection: at start-up before the pipeline, or inside the debug
// world reset's barrier. The maps change only once the whole table has been read.
DbResult seed_type_table(DbState& state, DbTypeNameTable& table, const TypeNameTableSql& sql,
                         const std::vector<Type>& classes) {
    for (Type type : classes) {
        if (type.name().empty()) continue;
        DbParams params;
        params.add_text(type.name());
        PGresult* result = PQexecParams(state.connection, sql.insert, params.count, params.types, params.values,
                                        params.lengths, params.formats, DB_FORMAT_TEXT);
        DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, "seed", sql.table);
        if (result) PQclear(result);
        if (!check.ok) return {false, std::move(check.error)};
    }

    f64 start = db_log_begin("read", sql.table, sql.select, "");
    PGresult* result =
        PQexecParams(state.connection, sql.select, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", sql.table);
    if (!check.ok) {
        if (result) PQclear(result);
        return {false, std::move(check.error)};
    }
    int rows = PQntuples(result);
    int id_column = PQfnumber(result, "id");
    int name_column = PQfnumber(result, "name");
    if (id_column >= 0 && name_column >= 0) {
        for (int row = 0; row < rows; ++row) {
            s64 id = db_int8_value(result, row, id_column);
            // A binary text cell ends at its terminating NUL.
            std::string_view name = PQgetvalue(result, row, name_column);
            // A stored name that no class of the list bears is ignored: its id reads as Empty.
            for (Type type : classes) {
                if (type.name() != name) continue;
                table.ids[std::string(type.name())] = id;
                table.types_by_id[id] = type;
                break;
            }
        }
    }
    PQclear(result);
    table.loaded = true;
    db_log_finish("read", sql.table, rows, "", start);
    return {true, {}};
}

s64 id_of(const DbTypeNameTable& table, Type type) {
    auto it = table.ids.find(std::string(type.name()));
    return it == table.ids.end() ? 0 : it->second;
}

Type type_at(const DbTypeNameTable& table, s64 id) {
    auto it = table.types_by_id.find(id);
    return it == table.types_by_id.end() ? type_of<Empty>() : it->second;
}

}  // namespace

DbResult db_seed_entity_types(DbState& state) {
    return seed_type_table(state, state.entity_types, ENTITY_TYPES_SQL,
                           family_classes(entity_type_count, entity_type_at_index, entity_index_to_type));
}
DbResult db_seed_block_types(DbState& state) {
    return seed_type_table(state, state.block_types, BLOCK_TYPES_SQL,
                           family_classes(block_type_count, block_type_at_index, block_index_to_type));
}
DbResult db_seed_item_types(DbState& state) {
    return seed_type_table(state, state.item_types, ITEM_TYPES_SQL,
                           family_classes(item_type_count, item_type_at_index, item_index_to_type));
}
DbResult db_seed_task_types(DbState& state) {
    return seed_type_table(state, state.task_types, TASK_TYPES_SQL,
                           family_classes(task_type_count, task_type_at_index, task_index_to_type));
}

s64 db_entity_type_id(const DbState& state, Type type) { return id_of(state.entity_types, type); }
s64 db_block_type_id(const DbState& state, Type type) { return id_of(state.block_types, type); }
s64 db_item_type_id(const DbState& state, Type type) { return id_of(state.item_types, type); }
s64 db_task_type_id(const DbState& state, Type type) { return id_of(state.task_types, type); }
Type db_entity_type_from_id(const DbState& state, s64 id) { return type_at(state.entity_types, id); }
Type db_block_type_from_id(const DbState& state, s64 id) { return type_at(state.block_types, id); }
Type db_item_type_from_id(const DbState& state, s64 id) { return type_at(state.item_types, id); }
Type db_task_type_from_id(const DbState& state, s64 id) { return type_at(state.task_types, id); }
std::string_view db_entity_type_name(Type type) { return type.name(); }
std::string_view db_block_type_name(Type type) { return type.name(); }
std::string_view db_item_type_name(Type type) { return type.name(); }
std::string_view db_task_type_name(Type type) { return type.name(); }
