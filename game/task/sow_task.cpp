#include "game/task/sow_task.h"

#include "game/task/task_notify.h"

SowTask* add_sow_task(TaskManager* task_manager, world_tile tile, block_id wheat, player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    SowTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.wheatid = wheat;
    return add_root_task_and_notify(*task_manager, record);
}
