// The task manager: each player's queue of root tasks and the storage of all its tasks, the ways
// a record enters a manager (into storage only, as a root, as a child), the index that finds a
// task and its manager by id, and the lookups every other task procedure uses.
//
// Guard: worker units step on eight chunk-group threads at once, craft tasks are made there,
// and a player's workshops and units can lie in different groups, so managers, queues,
// storages, the task records, the index and the units' assignment members are all guarded by
// the one `task_system_mutex` (recursive). Every entry point here takes it; a caller that keeps
// a returned pointer across further calls holds it for the whole sequence. Lock order: this
// guard first, then `item_pools_mutex`, then the client host's, the database's and the dirty
// queues' guards, then the log ring; never held across a frame barrier. The id counter
// (`next_task_id`) is atomic and needs no guard.
#pragma once

#include <mutex>
#include <type_traits>
#include <vector>

#include "game/object_storage.h"
#include "game/task.h"

extern std::recursive_mutex task_system_mutex;

struct TaskManager {
    std::vector<task_id> taskqueue;  // root tasks waiting for a worker unit, front first
    TaskStorage* tasks = nullptr;    // every task of the player, owned by the manager
    // Stored tasks that finished and wait for the frame's finalization, so that it passes over
    // managers with none.
    s64 finished = 0;
};

// A manager with an empty queue and an empty storage, owned by the task system until it is
// given back to destroy_task_manager.
TaskManager* create_task_manager();
// Drops the manager's tasks from the index and frees its storage and itself; null is ignored.
void destroy_task_manager(TaskManager* manager);

// Gives the record the next task id and sets owner, parent, no unit, QUEUED and no waiting
// time; every other member keeps what the caller put there.
void init_task(Task& task, player_id owner, task_id parent);

// The one insert into a manager's storage, shared by new tasks and the loader: a copy of the
// record in its kind's array, entered in the index. It touches no queue and no parent. Null,
// with nothing stored, for id 0 (never a task).
template <class K>
K* task_add_to_storage(TaskManager& manager, const K& record);

// Stores the record as a root (parent 0, QUEUED), appends it to the back of the queue, marks it
// dirty and logs its creation. The stored record, or null when nothing was stored.
template <class K>
K* task_add_root(TaskManager& manager, K record);

// Stores the record as a child of the parent (QUEUED). When the parent is found, the child is
// appended to its children, both are marked dirty and the creation is logged; a child whose
// parent is missing stays stored, unlinked, clean and silent. The stored record, or null when
// nothing was stored.
template <class K>
K* task_add_child(TaskManager& manager, task_id parent, K record);

// Removes the task with the id from the manager's storage and from the index; false when the
// manager holds no such task.
bool task_remove_from_storage(TaskManager& manager, task_id id);

// The stored task with the id, or null (always for 0).
Task* get_task(task_id id);
// The storage of the manager; null for a null manager.
TaskStorage* task_manager_storage(TaskManager* task_manager);
// The manager whose storage holds the task's id, or null.
TaskManager* task_manager_for_task(const Task* task);
// Whether the manager's storage holds a task with the id; false for a null manager.
bool task_manager_contains(const TaskManager* manager, task_id id);
// The task's place among its siblings: a child's index in its parent's children, a root's index
// in its manager's queue; 0 for null, a missing parent or manager, or an id not listed (an
// assigned root has left the queue).
s64 task_order_index(const Task* task);
// Whether the id stands in the task's children; false for a null task.
bool task_child_list_contains(const Task* task, task_id id);
// The one way a task becomes COMPLETED or CANCELLED: the state set and, when the task was still
// active, counted in its manager for the finalization.
void task_set_finished_state(Task& task, TASK_STATE state);
// QUEUED, ASSIGNED or RUNNING; false for a null task.
bool task_is_active(const Task* task);
// The number of tasks in the index (one per stored id).
s64 task_index_count();

// ---------------------------------------------------------------------------------------------
// The templates' shared steps (game/task/task.cpp)

namespace task_detail {
// Enters the stored record in the index under its id.
void index_stored_task(Task* stored, TaskManager* manager);
// Queue, dirty flag and creation line of a stored root.
void link_root(TaskManager& manager, Task* stored);
// Parent link, dirty flags and creation line of a stored child, when the parent exists.
void link_child(Task* stored, task_id parent);
}  // namespace task_detail

template <class K>
K* task_add_to_storage(TaskManager& manager, const K& record) {
    static_assert(std::is_base_of_v<Task, K> && !std::is_same_v<K, WalkTask> && !std::is_same_v<K, Task>,
                  "a walk task is never stored");
    std::lock_guard guard(task_system_mutex);
    if (record.id == 0 || !manager.tasks) return nullptr;
    K* stored = task_storage_add(*manager.tasks, record);
    task_detail::index_stored_task(stored, &manager);
    return stored;
}

template <class K>
K* task_add_root(TaskManager& manager, K record) {
    static_assert(!std::is_same_v<K, BuildsiteHaulTask> && !std::is_same_v<K, CraftHaulTask>,
                  "hauls are always children");
    std::lock_guard guard(task_system_mutex);
    record.parent_id = 0;
    record.state = TASK_STATE::QUEUED;
    K* stored = task_add_to_storage(manager, record);
    if (stored) task_detail::link_root(manager, stored);
    return stored;
}

template <class K>
K* task_add_child(TaskManager& manager, task_id parent, K record) {
    static_assert(std::is_same_v<K, BuildsiteHaulTask> || std::is_same_v<K, CraftHaulTask>,
                  "only hauls are children");
    std::lock_guard guard(task_system_mutex);
    record.parent_id = parent;
    record.state = TASK_STATE::QUEUED;
    K* stored = task_add_to_storage(manager, record);
    if (stored) task_detail::link_child(stored, parent);
    return stored;
}
