/*
 * Queues a hunt as a root task for a target entity.
 */
#include "game/task/hunt_task.h"

#include "game/entity/entity.h"
#include "game/task/task_notify.h"

HuntTask* add_hunt_task(TaskManager* task_manager, Entity* target, player_id owner) {
    if (!task_manager || !target) return nullptr;
    std::lock_guard guard(task_system_mutex);
    HuntTask record;
    init_task(record, owner, 0);
    // This is the tile at creation time; the target itself is kept by id.
    record.location = world_to_tile(target->p, 0);
    record.target = target->id;
    return add_root_task_and_notify(*task_manager, record);
}
