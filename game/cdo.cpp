/*
 * Builds, stores and looks up the class default objects. load_cdo overlays a class's file on its
 * defaults and writes the file when it is missing or invalid; each family's registry calls it once
 * per kind and keeps the records for lookup by class. A lookup builds its registry if need be, and
 * building takes no lock, so it must be finished on one thread before other threads look anything
 * up.
 */
#include "game/cdo.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "definitions.h"
#include "engine/file_io.h"
#include "game/cdo_json.h"
#include "game/data_file.h"
#include "game/object_kinds.h"

std::string cdo_file_name(Type type) { return format("%/%.cdo", CDO_DIRECTORY, type.name()); }

namespace {

void log_file_error(std::string_view what, const std::string& path, int error) {
    log_error(TOPIC_CONTENT, "Could not % %: % (errno %)", what, path, strerror(error), error);
}

// Logs a failed write step in the CDO's own words, naming the path the step worked on.
void log_file_step_error(FileResult result, const std::string& path) {
    // Indexed by the value of FILE_STEP, so the verbs must keep the enum's order; the assert below
    // ties their number to REPLACE as the last step.
    static constexpr std::string_view verbs[] = {"", "open", "read", "create", "write", "flush", "close", "replace"};
    static_assert(std::size(verbs) == size_t(FILE_STEP::REPLACE) + 1);
    if (result) return;
    FILE_STEP step = result.failed_step;
    // The steps from CREATE to CLOSE work on the temporary file; the others are reported under the
    // final path.
    bool on_temporary = step >= FILE_STEP::CREATE && step <= FILE_STEP::CLOSE;
    log_file_error(verbs[size_t(step)], on_temporary ? file_temporary_path(path) : path, result.error);
}

bool read_cdo_file(const std::string& path, std::string& text) {
    FileResult result = read_whole_file(path, text);
    log_data_file_read_error(result, path);
    return bool(result);
}

bool write_cdo_file(const std::string& path, std::string_view text) {
    FileResult result = write_whole_file(path, text);
    log_file_step_error(result, path);
    return bool(result);
}

}  // namespace

template <class R>
bool save_cdo(const R& record) {
    ::mkdir(std::string(CDO_DIRECTORY).c_str(), 0777);  // an existing directory is fine
    // The result of mkdir is not checked: if the directory is still missing, this write fails and
    // logs the reason.
    return write_cdo_file(cdo_file_name(type_of<R>()), record_to_json(record));
}

template <class R>
void load_cdo(void (*initialise)(R&), R& out) {
    R local;
    if (initialise) initialise(local);
    std::string path = cdo_file_name(type_of<R>());
    if (!file_exists(path)) {
        log_warning(TOPIC_CONTENT, "Missing CDO %, writing initializer defaults.", path);
        (void)save_cdo(local);
    } else {
        std::string text;
        R parsed;  // the record defaults, not the adjusted values: absent keys keep the defaults
        bool readable = read_cdo_file(path, text) && record_from_json(parse_json_text(text, path), parsed, path);
        if (readable) {
            cdo_copy_json_fields(local, parsed);
        } else {
            log_warning(TOPIC_CONTENT, "Invalid CDO %, regenerating from initializer defaults.", path);
            // The defaults are written only once the bad file has been moved aside. Otherwise it
            // stays where it is and the process runs on the defaults in memory.
            if (keep_invalid_data_file(path, "CDO")) (void)save_cdo(local);
        }
    }
    // Reached on every path, so a failed read or write still leaves a complete record.
    out = local;
}

// The templates are defined here and not in the header, so a class whose save_cdo or load_cdo is
// used elsewhere needs its instantiation from these lists to link.
#define BRIM_CDO_INSTANCES_(C, E, l)                  \
    template bool save_cdo<C>(const C&);              \
    template void load_cdo<C>(void (*)(C&), C&);
OBJECT_KINDS(BRIM_CDO_INSTANCES_)
BLOCK_KINDS(BRIM_CDO_INSTANCES_)
ITEM_KINDS(BRIM_CDO_INSTANCES_)
ENTITY_KINDS(BRIM_CDO_INSTANCES_)
TASK_KINDS(BRIM_CDO_INSTANCES_)
ORDER_KINDS(BRIM_CDO_INSTANCES_)
#undef BRIM_CDO_INSTANCES_

namespace {

// One family's class default objects, in kind order. Each is allocated once and kept for the
// life of the process.
template <class Base, class Kinds>
class CdoRegistry {
public:
    void build() {
        if (built_) return;
        built_ = true;  // before loading: a lookup made while loading does not load again
        size_t i = 0;
        Kinds::for_each([&]<class K>(std::type_identity<K>) {
            K* record = new K();
            K loaded;
            load_cdo<K>(nullptr, loaded);
            *record = loaded;
            // Until this runs, a lookup made during loading gets null for this kind. The position
            // follows the order of Kinds, so the third kind is entries_[2].
            entries_[i++] = record;
        });
    }

    const Base* lookup(Type type) {
        build();
        const Base* found = nullptr;
        size_t i = 0;
        // Counts through the kinds in the same order as build, so i must advance for every kind,
        // matched or not.
        Kinds::for_each([&]<class K>(std::type_identity<K>) {
            if (!found && type == type_of<K>()) found = entries_[i];
            ++i;
        });
        return found;
    }

private:
    bool built_ = false;
    std::array<const Base*, Kinds::count> entries_{};
};

CdoRegistry<Object, ObjectKinds> object_registry;
CdoRegistry<Block, BlockKinds> block_registry;
CdoRegistry<Item, ItemKinds> item_registry;
CdoRegistry<Entity, EntityKinds> entity_registry;
CdoRegistry<Order, OrderKinds> order_registry;
CdoRegistry<Task, TaskKinds> task_registry;

}  // namespace

void register_object_cdos() { object_registry.build(); }
void register_block_cdos() { block_registry.build(); }
void register_item_cdos() { item_registry.build(); }
void register_entity_cdos() { entity_registry.build(); }
void register_order_cdos() { order_registry.build(); }
void register_task_cdos() { task_registry.build(); }

// The first lookup in a family that is not built yet reads, and may write, the files of all its
// kinds before it answers.
const Object* object_cdo(Type type) { return object_registry.lookup(type); }
const Block* block_cdo(Type type) { return block_registry.lookup(type); }
const Item* item_cdo(Type type) { return item_registry.lookup(type); }
const Entity* entity_cdo(Type type) { return entity_registry.lookup(type); }
const Order* order_cdo(Type type) { return order_registry.lookup(type); }
const Task* task_cdo(Type type) { return task_registry.lookup(type); }
