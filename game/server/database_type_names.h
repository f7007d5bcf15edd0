// The type-name tables: the database's id of every class name of the entity, block, item and
// task kinds, seeded at start-up (and after the debug world reset's reload) and read back into
// the main connection's two maps per kind. Main thread only.
#pragma once

#include <string_view>

#include "engine/reflection.h"
#include "game/server/database.h"

// Inserts every class of the kind that its table lacks, in enum order, then reads the table back
// (synchronous connection). A failure stops at once; the maps keep what they held.
DbResult db_seed_entity_types(DbState& state);
DbResult db_seed_block_types(DbState& state);
DbResult db_seed_item_types(DbState& state);
DbResult db_seed_task_types(DbState& state);

// The stored id of a class; 0 when the class has no entry ("not seeded", Empty, null).
s64 db_entity_type_id(const DbState& state, Type type);
s64 db_block_type_id(const DbState& state, Type type);
s64 db_item_type_id(const DbState& state, Type type);
s64 db_task_type_id(const DbState& state, Type type);

// The class of a stored id; Empty when the id has no entry.
Type db_entity_type_from_id(const DbState& state, s64 id);
Type db_block_type_from_id(const DbState& state, s64 id);
Type db_item_type_from_id(const DbState& state, s64 id);
Type db_task_type_from_id(const DbState& state, s64 id);

// The class's name; the empty text for no class.
std::string_view db_entity_type_name(Type type);
std::string_view db_block_type_name(Type type);
std::string_view db_item_type_name(Type type);
std::string_view db_task_type_name(Type type);
