#include "game/task/mine_ore_task.h"

#include "game/task/task_notify.h"

MineOreTask* add_mine_ore_task(TaskManager* task_manager, world_tile tile, block_id ore, player_id owner) {
    if (!task_manager) return nullptr;
    std::lock_guard guard(task_system_mutex);
    MineOreTask record;
    init_task(record, owner, 0);
    record.location = tile;
    record.oreid = ore;
    return add_root_task_and_notify(*task_manager, record);
}
