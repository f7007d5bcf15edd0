#include "game/task/task_assign.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "definitions.h"
#include "game/entity/brimlet.h"
#include "game/outbox.h"
#include "game/task/task.h"

namespace {
// Task trees are shallow (a root and its hauls); a longer parent chain is only followed this far.
constexpr size_t TASK_ANCESTOR_WRITE_LIMIT = 64;
}  // namespace

namespace {

// A task's row names its parent, whose row must exist first; a queued root gets none until a
// unit takes it, so when a child is taken its ancestors without a row are written before it,
// root first (the frame flush writes marks in the order they were made).
void write_ancestors_without_rows(const Task& task) {
    std::vector<Task*> ancestors;
    for (Task* parent = get_task(task.parent_id); parent && ancestors.size() < TASK_ANCESTOR_WRITE_LIMIT;
         parent = get_task(parent->parent_id))
        ancestors.push_back(parent);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if ((*it)->db_saved) continue;
        DbResult written = db_upsert_task(**it);
        if (!written.ok) log_error(TOPIC_TASKS, "task.assign persist failed id=% error=%", (*it)->id, written.error);
    }
}

}  // namespace

bool task_assign(Task* task, Brimlet* brimlet) {
    if (!task || !brimlet) return false;
    std::lock_guard guard(task_system_mutex);
    if (task->state != TASK_STATE::QUEUED) return false;

    if (TaskManager* manager = task_manager_for_task(task)) {
        auto& queue = manager->taskqueue;
        auto it = std::find(queue.begin(), queue.end(), task->id);
        if (it != queue.end()) queue.erase(it);
    }

    task->state = TASK_STATE::ASSIGNED;
    task->dirty = true;
    task->assigned_brimlet_id = brimlet->id;

    brimlet->assigned = true;
    // An idle unit's step reads its task id without the guard.
    std::atomic_ref<task_id>(brimlet->taskid).store(task->id, std::memory_order_release);
    brimlet->dirty = true;

    log_info(TOPIC_TASKS, "task.assign id=% type=% owner=% brimlet=%", task->id, task->task_type, task->owner_id,
             brimlet->id);
    write_ancestors_without_rows(*task);
    DbResult written = db_upsert_task(*task);
    if (!written.ok) {
        // The task stays dirty: the next replication pass writes it again.
        log_error(TOPIC_TASKS, "task.assign persist failed id=% error=%", task->id, written.error);
    }
    return true;
}

Task* get_next_subtask(Task* task) {
    if (!task) return nullptr;
    std::lock_guard guard(task_system_mutex);
    if (task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED) return nullptr;
    for (task_id child_id : task->children) {
        Task* child = get_task(child_id);
        if (!child) continue;
        if (Task* found = get_next_subtask(child)) return found;
        // Nothing runnable below an active child: the tree waits for it.
        if (task_is_active(child)) return nullptr;
    }
    return task->state == TASK_STATE::QUEUED ? task : nullptr;
}

Task* get_next_subtask(task_id id) {
    std::lock_guard guard(task_system_mutex);
    return get_next_subtask(get_task(id));
}

void defer_task_assignment_retry(Task* task, f64 now) {
    if (!task) return;
    std::lock_guard guard(task_system_mutex);
    task->next_assignment_attempt_time = now + TASK_ASSIGNMENT_RETRY_SECONDS;
}
