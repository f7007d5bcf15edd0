// The creator of the StockpileHaulTask kind (its record is in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root stockpile-haul task for the loose stack, to the stockpile tile that will take
// it, in the owner's queue and notifies an idle worker unit of the owner; null when no task is
// made (a null manager).
Task* add_stockpilehaul_task(TaskManager* task_manager, item_id item, stockpile_id stockpile, world_tile tile,
                             player_id owner);
