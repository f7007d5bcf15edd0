// The creator of the HuntTask kind (its record is in game/task.h).
#pragma once

#include "game/task.h"

struct Entity;
struct TaskManager;

// Queues a root hunt of the entity, located at the tile under its position, in the owner's
// queue and offers it to an idle worker unit of the owner. The stored root; null for a null
// manager or target.
HuntTask* add_hunt_task(TaskManager* task_manager, Entity* target, player_id owner);
