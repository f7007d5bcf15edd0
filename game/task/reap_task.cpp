/*
 * Makes a reaping task through the shared block helper, with wheatid as target member.
 */
#include "game/task/reap_task.h"

#include "game/task/task_notify.h"

ReapTask* add_reap_task(TaskManager* task_manager, world_tile tile, block_id wheat, player_id owner) {
    return add_block_root_task(task_manager, tile, &ReapTask::wheatid, wheat, owner);
}
