/*
 * Makes a mining task through the shared block helper, with oreid as target member.
 */
#include "game/task/mine_ore_task.h"

#include "game/task/task_notify.h"

MineOreTask* add_mine_ore_task(TaskManager* task_manager, world_tile tile, block_id ore, player_id owner) {
    return add_block_root_task(task_manager, tile, &MineOreTask::oreid, ore, owner);
}
