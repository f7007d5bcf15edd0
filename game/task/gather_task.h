// The creator of the GatherTask kind (its record is in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root gathering task at the bush's tile in the owner's queue and offers it to an idle
// worker unit of the owner. The stored root; null for a null manager.
GatherTask* add_gather_task(TaskManager* task_manager, world_tile tile, block_id bush, player_id owner);
