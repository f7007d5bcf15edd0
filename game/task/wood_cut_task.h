// The creator of the WoodCutTask kind (its record is in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root wood-cutting task at the tree's tile (the unit may use a wood-cutting tool) in the
// owner's queue and offers it to an idle worker unit of the owner. The stored root; null for a null
// manager.
WoodCutTask* add_woodcut_task(TaskManager* task_manager, world_tile tile, block_id tree, player_id owner);
