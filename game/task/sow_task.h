// The creator of the SowTask kind (its record is in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root sowing task at the wheat field's tile in the owner's queue and offers it to an idle
// worker unit of the owner. The stored root; null for a null manager.
SowTask* add_sow_task(TaskManager* task_manager, world_tile tile, block_id wheat, player_id owner);
