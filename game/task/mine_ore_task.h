// The creator of the MineOreTask kind (its record is in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root mining task at the ore's tile (the unit may use a mining tool) in the owner's queue
// and offers it to an idle worker unit of the owner. The stored root; null for a null manager.
MineOreTask* add_mine_ore_task(TaskManager* task_manager, world_tile tile, block_id ore, player_id owner);
