/*
 * Keeps the task managers and one global index from task id to the stored record and its manager.
 * A new record gets its id from init_task, is stored and indexed by the header's templates, and is
 * then linked into a queue or a parent's children. Lookups go through the index, while removal
 * must clear both index and storage. Each manager's finished count rises in
 * task_set_finished_state and falls on removal.
 */
#include "game/task/task.h"

#include <algorithm>
#include <unordered_map>

#include "definitions.h"
#include "game/id_counters.h"
#include "game/object_kinds.h"

// Recursive because entry points call one another while holding it, as task_order_index does with
// get_task.
std::recursive_mutex task_system_mutex;

namespace {

struct TaskIndexEntry {
    Task* task = nullptr;
    TaskManager* manager = nullptr;
};

// Every stored task by id. Ids are unique, so one entry answers both the task and its manager
// without a scan of every player's storage.
std::unordered_map<task_id, TaskIndexEntry>& task_index() {
    static std::unordered_map<task_id, TaskIndexEntry> index;
    return index;
}

// Takes no lock: the caller must hold task_system_mutex for as long as it uses the returned
// pointer, which points into the map.
const TaskIndexEntry* index_entry(task_id id) {
    if (id == 0) return nullptr;
    auto it = task_index().find(id);
    return it == task_index().end() ? nullptr : &it->second;
}

// An id that is not listed gives 0, the same as the front place: in {7, 9}, 9 gives 1, while 7 and
// 4 both give 0.
s64 position_in(const std::vector<task_id>& ids, task_id id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? 0 : s64(it - ids.begin());
}

}  // namespace

TaskManager* create_task_manager() {
    TaskManager* manager = new TaskManager;
    manager->tasks = new TaskStorage;
    return manager;
}

void destroy_task_manager(TaskManager* manager) {
    if (!manager) return;
    std::lock_guard guard(task_system_mutex);
    if (manager->tasks) {
        // The index is cleared first, while the records can still be read for their ids. An entry
        // that names another manager is left alone.
        auto& index = task_index();
        TaskKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(*manager->tasks).for_each([&](const K& record) {
                auto it = index.find(record.id);
                if (it != index.end() && it->second.manager == manager) index.erase(it);
            });
        });
        reset_task_storage(*manager->tasks);
        delete manager->tasks;
    }
    delete manager;
}

void init_task(Task& task, player_id owner, task_id parent) {
    // The id is used up here, even if the record is never stored.
    task.id = allocate_task_id();
    task.owner_id = owner;
    task.parent_id = parent;
    task.assigned_brimlet_id = 0;
    task.state = TASK_STATE::QUEUED;
    task.next_assignment_attempt_time = 0;
}

bool task_remove_from_storage(TaskManager& manager, task_id id) {
    std::lock_guard guard(task_system_mutex);
    if (!manager.tasks) return false;
    auto it = task_index().find(id);
    // Only the record the index names leaves the index: a duplicate id read back from storage
    // must not orphan the task that holds the entry.
    Task* found = find_task_in_storage(*manager.tasks, id);
    if (!found) return false;
    if (it != task_index().end() && it->second.task == found) task_index().erase(it);
    // Read now, because the record must not be touched once it has left the storage.
    const bool finished = !task_is_active(found);
    if (!remove_task_from_storage(*manager.tasks, id)) return false;
    // The zero check matters for a record stored already finished, since task_add_to_storage does
    // not count it.
    if (finished && manager.finished > 0) --manager.finished;
    return true;
}

Task* get_task(task_id id) {
    std::lock_guard guard(task_system_mutex);
    const TaskIndexEntry* entry = index_entry(id);
    return entry ? entry->task : nullptr;
}

TaskStorage* task_manager_storage(TaskManager* task_manager) {
    return task_manager ? task_manager->tasks : nullptr;
}

TaskManager* task_manager_for_task(const Task* task) {
    if (!task) return nullptr;
    std::lock_guard guard(task_system_mutex);
    // The lookup goes by id alone, so a copy of a stored task finds the same manager as the
    // original.
    const TaskIndexEntry* entry = index_entry(task->id);
    return entry ? entry->manager : nullptr;
}

bool task_manager_contains(const TaskManager* manager, task_id id) {
    if (!manager) return false;
    std::lock_guard guard(task_system_mutex);
    const TaskIndexEntry* entry = index_entry(id);
    return entry && entry->manager == manager;
}

s64 task_order_index(const Task* task) {
    if (!task) return 0;
    std::lock_guard guard(task_system_mutex);
    if (task->parent_id != 0) {
        const Task* parent = get_task(task->parent_id);
        return parent ? position_in(parent->children, task->id) : 0;
    }
    const TaskManager* manager = task_manager_for_task(task);
    return manager ? position_in(manager->taskqueue, task->id) : 0;
}

bool task_child_list_contains(const Task* task, task_id id) {
    if (!task) return false;
    std::lock_guard guard(task_system_mutex);
    return std::find(task->children.begin(), task->children.end(), id) != task->children.end();
}

void task_set_finished_state(Task& task, TASK_STATE state) {
    std::lock_guard guard(task_system_mutex);
    // This tests the old state, so it must come before the assignment below: RUNNING to COMPLETED
    // adds one, and a later change to CANCELLED adds nothing.
    if (task_is_active(&task))
        if (TaskManager* manager = task_manager_for_task(&task)) ++manager->finished;
    task.state = state;
}

bool task_is_active(const Task* task) {
    if (!task) return false;
    std::lock_guard guard(task_system_mutex);
    return task->state == TASK_STATE::QUEUED || task->state == TASK_STATE::ASSIGNED ||
           task->state == TASK_STATE::RUNNING;
}

s64 task_index_count() {
    std::lock_guard guard(task_system_mutex);
    return s64(task_index().size());
}

namespace task_detail {

void index_stored_task(Task* stored, TaskManager* manager) {
    // The first record stored under an id keeps the entry, as a storage search finds it first.
    task_index().try_emplace(stored->id, TaskIndexEntry{stored, manager});
}

void link_root(TaskManager& manager, Task* stored) {
    // The queue holds ids, not pointers; task_assign later finds the entry by id and erases it.
    manager.taskqueue.push_back(stored->id);
    stored->dirty = true;
    log_info(TOPIC_TASKS, "task.create root id=% type=% owner=% location=%", stored->id, stored->task_type,
             stored->owner_id, stored->location);
}

// Expects task_system_mutex to be held already, as task_add_child does, because the parent pointer
// is used after get_task has released its own lock.
void link_child(Task* stored, task_id parent) {
    Task* parent_task = get_task(parent);
    if (!parent_task) return;
    parent_task->children.push_back(stored->id);
    stored->dirty = true;
    parent_task->dirty = true;
    log_info(TOPIC_TASKS, "task.create child id=% type=% parent=% owner=% location=%", stored->id,
             stored->task_type, parent, stored->owner_id, stored->location);
}

}  // namespace task_detail
