/*
 * Makes a sowing task through the shared block helper, with SowTask's wheatid as target member.
 */
#include "game/task/sow_task.h"

#include "game/task/task_notify.h"

SowTask* add_sow_task(TaskManager* task_manager, world_tile tile, block_id wheat, player_id owner) {
    return add_block_root_task(task_manager, tile, &SowTask::wheatid, wheat, owner);
}
