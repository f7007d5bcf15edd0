// Placeholder definitions, replaced by the seeds and lookups of the type-name tables.
#include "game/server/database_type_names.h"

#include "game/object.h"

DbResult db_seed_entity_types(DbState&) { return {true, {}}; }
DbResult db_seed_block_types(DbState&) { return {true, {}}; }
DbResult db_seed_item_types(DbState&) { return {true, {}}; }
DbResult db_seed_task_types(DbState&) { return {true, {}}; }

static s64 id_of(const DbTypeNameTable& table, Type type) {
    auto it = table.ids.find(std::string(type.name()));
    return it == table.ids.end() ? 0 : it->second;
}
static Type type_at(const DbTypeNameTable& table, s64 id) {
    auto it = table.types_by_id.find(id);
    return it == table.types_by_id.end() ? type_of<Empty>() : it->second;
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
