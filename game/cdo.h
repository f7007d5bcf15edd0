// Class default objects.
//
// Each of the 47 object classes (the ten base records and the 37 kinds) has one class default
// object: a record of its class holding the values a new object of the class starts from. It is
// built from the record defaults and then overlaid with the class's file data/CDO/<Name>.cdo,
// one JSON object with one key per member (game/cdo_json.h gives the format). A missing file is
// written from the defaults with a warning; an unreadable one (not a regular file, too large, or
// not valid JSON of the class) is moved aside to the first free name of <file>.invalid,
// <file>.invalid.1, ... (game/data_file.h), so an operator's edits are never lost silently, and
// replaced by the defaults. Files are written to a
// temporary name and renamed into place; a failed write is reported and leaves the old file.
//
// The objects live in six registries, one per family, each built once per process in the
// family's kind order and never changed afterwards. Start-up builds the block, item, entity,
// order and task registries (37 files); the registry of the ten base records is built only by
// its first lookup, which nothing makes. Only the main thread builds registries; afterwards
// every thread may read them.
#pragma once

#include <string>
#include <string_view>

#include "game/object.h"

inline constexpr std::string_view CDO_DIRECTORY = "data/CDO";

// "data/CDO/<Name>.cdo", relative to the working directory.
std::string cdo_file_name(Type type);

// Writes the record to its class's file (creating data/CDO, but not data, when missing); false,
// after an error line naming the path and the system's reason, when the file was not written.
template <class R>
bool save_cdo(const R& record);

// The class default object of R: its record defaults, adjusted by `initialise` when given, then
// overlaid with the members of its file that are not JsonIgnore. Writes the file when it is
// missing or unreadable. Never fails: `out` always ends up a complete record.
template <class R>
void load_cdo(void (*initialise)(R&), R& out);

// Build a family's registry unless it is built already.
void register_object_cdos();
void register_block_cdos();
void register_item_cdos();
void register_entity_cdos();
void register_order_cdos();
void register_task_cdos();

// The class default object of a kind of the family (building the registry first); null for
// Empty, a null class and every class that is not one of the family's kinds.
const Object* object_cdo(Type type);
const Block* block_cdo(Type type);
const Item* item_cdo(Type type);
const Entity* entity_cdo(Type type);
const Order* order_cdo(Type type);
const Task* task_cdo(Type type);
