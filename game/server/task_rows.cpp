#include "game/server/task_rows.h"

#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "definitions.h"
#include "engine/format.h"
#include "game/id_counters.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/player.h"
#include "game/server/database.h"
#include "game/server/database_startup_reads.h"
#include "game/server/database_type_names.h"
#include "game/task/task.h"
#include "game/task/task_lifecycle.h"

namespace {

constexpr const char* UPSERT_TASK_SQL =
    "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_brimlet_id, state, location_x, location_y, "
    "order_index, data) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (id) DO UPDATE SET task_type = "
    "EXCLUDED.task_type, owner_id = EXCLUDED.owner_id, parent_id = EXCLUDED.parent_id, assigned_brimlet_id = "
    "EXCLUDED.assigned_brimlet_id, state = EXCLUDED.state, location_x = EXCLUDED.location_x, location_y = "
    "EXCLUDED.location_y, order_index = EXCLUDED.order_index, data = EXCLUDED.data";
constexpr const char* DELETE_TASK_SQL = "DELETE FROM tasks WHERE id = $1";
constexpr const char* READ_TASKS_SQL =
    "SELECT id, task_type, owner_id, parent_id, assigned_brimlet_id, state, location_x, location_y, order_index, "
    "data::text AS data FROM tasks ORDER BY owner_id, COALESCE(parent_id, 0), order_index, id";

// How many bytes of the data text the context line of a failed upsert shows.
constexpr s64 CONTEXT_PREVIEW_BYTES = 64;

DbResult refusal(std::string error) {
    log_error(TOPIC_DATABASE, "%", error);
    return {false, std::move(error)};
}

// An int8 parameter that is SQL NULL for 0.
void add_id_or_null(DbParams& params, u64 id) {
    if (id == 0)
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    else
        params.add_u64(id);
}

// Walk tasks are never stored: no kind that the server never makes comes back from a row.
template <class K>
constexpr bool stored_task_kind = !std::is_same_v<K, WalkTask>;

template <class K>
void set_row_members(K& record, task_id id, player_id owner, task_id parent, entity_id brimlet, TASK_STATE state,
                     world_tile location) {
    record.id = id;
    record.owner_id = owner;
    record.parent_id = parent;
    record.assigned_brimlet_id = brimlet;
    record.state = state;
    record.location = location;
    record.claimed_tool_id = 0;
}

template <class K>
Task* inject(TaskManager& manager, task_id id, player_id owner, task_id parent, entity_id brimlet, TASK_STATE state,
             world_tile location, std::string_view data) {
    K record;  // the class's declared defaults, its tool need included
    record.id = id;  // names the record in a reader's error line
    if (!task_specialization_from_json(record, data)) return nullptr;
    set_row_members(record, id, owner, parent, brimlet, state, location);
    record.children.clear();
    return task_add_to_storage(manager, record);
}

// ---------------------------------------------------------------------------------------------
// The load's rows

struct LoadedTask {
    task_id id;
    player_id owner;
    task_id parent;
    bool requeued = false;
    Task* task = nullptr;
};

// Where a loaded task stands once every row is in memory.
enum class Placement : u8 {
    UNKNOWN,
    RESOLVING,
    ROOTED,    // a root, or a child whose chain of parents ends in a loaded root
    DETACHED,  // its parent is not loaded (or its chain of parents loops): its row goes
    BELOW_DETACHED,  // a descendant of a detached task: its row goes with its ancestor's
};

// The placement of every entry: a chain of parents is followed once, each entry settled as the
// walk comes back. A parent counts only when it has the same owner, as every written tree has.
std::vector<Placement> place_loaded(const std::vector<LoadedTask>& loaded,
                                    const std::unordered_map<task_id, size_t>& by_id) {
    std::vector<Placement> placement(loaded.size(), Placement::UNKNOWN);
    auto parent_of = [&](size_t index) -> s64 {
        const LoadedTask& entry = loaded[index];
        auto found = by_id.find(entry.parent);
        if (found == by_id.end() || loaded[found->second].owner != entry.owner) return -1;
        return s64(found->second);
    };
    std::vector<size_t> chain;
    for (size_t start = 0; start < loaded.size(); ++start) {
        chain.clear();
        size_t at = start;
        while (placement[at] == Placement::UNKNOWN) {
            if (loaded[at].parent == 0) {
                placement[at] = Placement::ROOTED;
                break;
            }
            s64 parent = parent_of(at);
            if (parent < 0 || placement[size_t(parent)] == Placement::RESOLVING) {
                placement[at] = Placement::DETACHED;
                break;
            }
            placement[at] = Placement::RESOLVING;
            chain.push_back(at);
            at = size_t(parent);
        }
        Placement above = placement[at];
        for (size_t i = chain.size(); i-- > 0;) {
            placement[chain[i]] = above == Placement::ROOTED ? Placement::ROOTED : Placement::BELOW_DETACHED;
            above = placement[chain[i]];
        }
    }
    return placement;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

DbResult db_upsert_task(DbState& state, Task* task) {
    if (!task) return {false, "upsert.tasks: null task"};
    if (db_writes_deferred(state)) {
        task_mark_db_dirty(task);
        return {true, {}};
    }
    if (!state.connection) return {false, "upsert.tasks: no database connection"};

    std::string_view type_name = db_task_type_name(task->task_type);
    s64 type_id = db_task_type_id(state, task->task_type);
    if (type_id == 0) return refusal(format("upsert.tasks: unknown task_type % (not seeded)", type_name));
    if (task->owner_id == 0) return refusal(format("upsert.tasks: task % has no owner_id", task->id));

    const s64 order = task_order_index(task);
    const std::string data = task_specialization_to_json(*task);
    DbParams params;
    params.add_u64(u64(task->id));
    params.add_int8(type_id);
    params.add_u64(u64(task->owner_id));
    add_id_or_null(params, u64(task->parent_id));
    add_id_or_null(params, u64(task->assigned_brimlet_id));
    params.add_int8(s64(u8(task->state)));
    params.add_int8(task->location.x);
    params.add_int8(task->location.y);
    params.add_int8(order);
    params.add_text(data);

    std::string_view state_name = enum_member_name(task->state);
    f64 start = db_log_begin("upsert", "tasks", UPSERT_TASK_SQL,
                             format("id=% type=% owner=% parent=% state=% order=% data_len=%", task->id, type_name,
                                    task->owner_id, task->parent_id, state_name, order, s64(data.size())));
    DbResult written = db_send_or_exec_params(state, UPSERT_TASK_SQL, params, "upsert", "tasks", u64(task->id));
    // Queued into the frame batch: a send the pipeline refused has been logged there, and a
    // rejected or skipped statement marks the task again for a later flush.
    if (state.pipeline_active) return {written.ok, {}};
    if (!written.ok) {
        log_error(TOPIC_DATABASE,
                  "upsert.tasks context id=% type=% owner=% parent=% assigned=% state=% location=% data_len=% "
                  "data_hex=%",
                  task->id, type_name, task->owner_id, task->parent_id, task->assigned_brimlet_id, state_name,
                  task->location, s64(data.size()), db_hex_preview(data, CONTEXT_PREVIEW_BYTES));
        return written;
    }
    db_log_finish("upsert", "tasks", 1, "", start);
    return {true, {}};
}

DbResult db_delete_task(DbState& state, task_id id) {
    if (db_writes_deferred(state)) {
        // Nothing is sent outside the frame flush. The finalisation, the one caller in this
        // mode, removes the task right after an ok: the row keeps its last written state, which
        // the next load requeues or deletes.
        std::lock_guard guard(task_system_mutex);
        Task* task = get_task(id);
        if (!task) return {false, {}};
        task_set_finished_state(*task, TASK_STATE::CANCELLED);
        return {true, {}};
    }
    if (!state.connection) return {false, "delete.tasks: no database connection"};

    DbParams params;
    params.add_u64(u64(id));
    f64 start = db_log_begin("delete", "tasks", DELETE_TASK_SQL, format("id=%", id));
    DbResult deleted = db_send_or_exec_params(state, DELETE_TASK_SQL, params, "delete", "tasks", u64(id));
    if (state.pipeline_active) return {deleted.ok, {}};
    if (!deleted.ok) return deleted;
    db_log_finish("delete", "tasks", -1, "", start);
    return {true, {}};
}

// ---------------------------------------------------------------------------------------------
// The load

Task* db_inject_task(TaskManager& manager, Type task_type, task_id id, player_id owner, task_id parent,
                     entity_id brimlet, TASK_STATE state, world_tile location, std::string_view data) {
    Task* stored = nullptr;
    TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
        if constexpr (stored_task_kind<K>) {
            if (task_type == type_of<K>()) stored = inject<K>(manager, id, owner, parent, brimlet, state, location, data);
        }
    });
    if (stored) remember_task_id(id);
    return stored;
}

bool db_apply_task_to_existing(Type task_type, task_id id, player_id owner, task_id parent, entity_id brimlet,
                               TASK_STATE state, world_tile location, std::string_view data) {
    std::lock_guard guard(task_system_mutex);
    Task* live = get_task(id);
    if (!live || live->task_type != task_type) return false;
    bool applied = false;
    (void)visit_task(*live, [&]<class K>(K& kind) {
        // Read into a copy, so that a text that does not read changes nothing.
        K read = kind;
        if (!task_specialization_from_json(read, data)) return;
        kind = read;
        set_row_members(kind, id, owner, parent, brimlet, state, location);
        applied = true;
    });
    return applied;
}

DbTaskLoad db_read_tasks(DbState& state) {
    f64 start = db_log_begin("read", "tasks", READ_TASKS_SQL, "");
    PGresult* result =
        PQexecParams(state.connection, READ_TASKS_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "tasks");
    if (!check.ok) {
        if (result) PQclear(result);
        return {false, 0, std::move(check.error)};
    }

    const int c_id = PQfnumber(result, "id");
    const int c_type = PQfnumber(result, "task_type");
    const int c_owner = PQfnumber(result, "owner_id");
    const int c_parent = PQfnumber(result, "parent_id");
    const int c_brimlet = PQfnumber(result, "assigned_brimlet_id");
    const int c_state = PQfnumber(result, "state");
    const int c_x = PQfnumber(result, "location_x");
    const int c_y = PQfnumber(result, "location_y");
    const int c_data = PQfnumber(result, "data");
    s64 loaded_count = 0;
    s64 skipped = 0;
    s64 requeued = 0;
    std::vector<LoadedTask> loaded;
    std::unordered_map<task_id, size_t> by_id;

    const int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        const s64 id = db_int8_value(result, row, c_id);
        const s64 type_id = db_int8_value(result, row, c_type);
        const s64 owner_id = db_int8_value(result, row, c_owner);
        const s64 parent_id = db_int8_value(result, row, c_parent);  // 0 for NULL
        const s64 stored_brimlet = db_int8_value(result, row, c_brimlet);
        const s64 stored_state = db_int8_value(result, row, c_state);
        const world_tile location(db_int8_value(result, row, c_x), db_int8_value(result, row, c_y));
        const std::string_view data = c_data < 0 ? std::string_view{} : db_text_value(result, row, c_data);

        // The server never writes these; such a row names no task it could have made. Its id
        // still counts for the id watermark, so no new task takes it.
        if (id <= 0 || owner_id < 0 || parent_id < 0 || stored_brimlet < 0) {
            ++skipped;
            continue;
        }

        Type type = db_task_type_from_id(state, type_id);
        if (!type || type == type_of<Empty>()) {
            log_warning(TOPIC_TASKS, "read.tasks: task % has unknown task_type id=%; skipping.", id, type_id);
            ++skipped;
            continue;
        }
        std::string_view type_name = db_task_type_name(type);
        Player* owner = get_player(player_id(u64(owner_id)));
        if (!owner || !owner->task_manager) {
            log_warning(TOPIC_TASKS, "read.tasks: task % type=% has missing owner %; skipping.", id, type_name,
                        owner_id);
            ++skipped;
            continue;
        }

        TASK_STATE load_state = TASK_STATE::QUEUED;
        entity_id brimlet = entity_id(u64(stored_brimlet));
        bool requeue = false;
        if (stored_state == s64(TASK_STATE::ASSIGNED) || stored_state == s64(TASK_STATE::RUNNING)) {
            log_info(TOPIC_TASKS, "read.tasks: requeue task % type=% from state=% assigned_brimlet=%", id, type_name,
                     enum_member_name(TASK_STATE(u8(stored_state))), stored_brimlet);
            ++requeued;
            requeue = true;
            brimlet = 0;
        } else if (stored_state == s64(TASK_STATE::COMPLETED) || stored_state == s64(TASK_STATE::CANCELLED)) {
            log_warning(TOPIC_TASKS, "read.tasks: deleting inactive persisted task % type=% state=%.", id, type_name,
                        enum_member_name(TASK_STATE(u8(stored_state))));
            (void)db_delete_task(state, task_id(u64(id)));
            ++skipped;
            continue;
        } else if (stored_state != s64(TASK_STATE::QUEUED)) {
            log_warning(TOPIC_TASKS, "read.tasks: task % type=% has invalid active state=%; skipping.", id, type_name,
                        stored_state);
            ++skipped;
            continue;
        }

        Task* task = db_inject_task(*owner->task_manager, type, task_id(u64(id)), player_id(u64(owner_id)),
                                    task_id(u64(parent_id)), brimlet, load_state, location, data);
        if (!task) {
            log_warning(TOPIC_TASKS, "read.tasks: invalid subtype JSON for task % type=%; skipping.", id, type_name);
            ++skipped;
            continue;
        }
        task->dirty = false;
        task->db_dirty = false;
        task->db_saved = true;
        by_id.emplace(task->id, loaded.size());
        loaded.push_back({task->id, task->owner_id, task->parent_id, requeue, task});
        ++loaded_count;
    }
    PQclear(result);

    // Every task is in memory before any link is made. The statement's order (owner, parent,
    // order index, id) gives the order of every queue and every children list, so the stored
    // order index is not looked at again.
    std::vector<Placement> placement = place_loaded(loaded, by_id);
    for (size_t i = 0; i < loaded.size(); ++i) {
        LoadedTask& entry = loaded[i];
        Player* owner = get_player(entry.owner);
        if (!owner || !owner->task_manager) continue;
        switch (placement[i]) {
            case Placement::ROOTED:
                if (entry.parent == 0)
                    owner->task_manager->taskqueue.push_back(entry.id);
                else
                    loaded[by_id.at(entry.parent)].task->children.push_back(entry.id);
                break;
            case Placement::DETACHED:
                log_warning(TOPIC_TASKS, "read.tasks: task % missing parent %; deleting row.", entry.id, entry.parent);
                (void)db_delete_task(state, entry.id);
                [[fallthrough]];
            default:
                // A descendant's row goes with its detached ancestor's (the table cascades), so it
                // leaves memory too rather than hang below a task that is gone.
                (void)task_remove_from_storage(*owner->task_manager, entry.id);
                entry.task = nullptr;
                ++skipped;
                --loaded_count;
                break;
        }
    }

    // Rows that a worker unit held come back QUEUED and unassigned at their new place.
    for (const LoadedTask& entry : loaded) {
        if (!entry.requeued || !entry.task) continue;
        DbResult written = db_upsert_task(state, entry.task);
        if (!written.ok)
            log_warning(TOPIC_TASKS, "read.tasks: failed to persist requeued task %: %", entry.id, written.error);
    }

    db_log_finish("read", "tasks", rows, format("loaded=% skipped=% requeued=%", loaded_count, skipped, requeued),
                  start);
    log_info(TOPIC_TASKS, "Loaded % active tasks from the database (% skipped, % requeued).", loaded_count, skipped,
             requeued);
    return {true, loaded_count, {}};
}
