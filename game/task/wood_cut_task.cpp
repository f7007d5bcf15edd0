#include "game/task/wood_cut_task.h"

#include "game/task/task_notify.h"

WoodCutTask* add_woodcut_task(TaskManager* task_manager, world_tile tile, block_id tree, player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    WoodCutTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.treeid = tree;
    return add_root_task_and_notify(*task_manager, record);
}
