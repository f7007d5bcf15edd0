/*
 * Makes a gathering task through the shared block helper, which receives bushid as target member.
 */
#include "game/task/gather_task.h"

#include "game/task/task_notify.h"

GatherTask* add_gather_task(TaskManager* task_manager, world_tile tile, block_id bush, player_id owner) {
    return add_block_root_task(task_manager, tile, &GatherTask::bushid, bush, owner);
}
