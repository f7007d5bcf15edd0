#include "game/task/gather_task.h"

#include "game/task/task_notify.h"

GatherTask* add_gather_task(TaskManager* task_manager, world_tile tile, block_id bush, player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    GatherTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.bushid = bush;
    return add_root_task_and_notify(*task_manager, record);
}
