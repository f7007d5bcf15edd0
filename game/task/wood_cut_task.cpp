/*
 * Queues wood-cutting root tasks by handing add_block_root_task the member that stores the tree.
 */
#include "game/task/wood_cut_task.h"

#include "game/task/task_notify.h"

WoodCutTask* add_woodcut_task(TaskManager* task_manager, world_tile tile, block_id tree, player_id owner) {
    return add_block_root_task(task_manager, tile, &WoodCutTask::treeid, tree, owner);
}
