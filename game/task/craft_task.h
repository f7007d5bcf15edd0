// The creator of the CraftTask kind with its ingredient hauls (records in game/task.h).
#pragma once

#include "game/task.h"

struct CraftOrder;
struct TaskManager;
struct Workshop;

// Queues a root craft task at the workshop (with a haul child per missing recipe input, in the
// recipe's order) in the owner's queue and notifies an idle worker unit of the owner; null when
// no loaded recipe has the order's item kind (no id is taken), or for a null manager, workshop
// or order. Called from the chunk-group threads.
Task* add_craft_task(TaskManager* task_manager, Workshop* workshop, CraftOrder* order, player_id owner);
