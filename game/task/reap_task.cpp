#include "game/task/reap_task.h"

#include "game/task/task_notify.h"

ReapTask* add_reap_task(TaskManager* task_manager, world_tile tile, block_id wheat, player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    ReapTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.wheatid = wheat;
    return add_root_task_and_notify(*task_manager, record);
}
