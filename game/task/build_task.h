// The creators of the BuildTask kind and of its site hauls (records in game/task.h).
#pragma once

#include "game/coordinates.h"
#include "game/task.h"

struct TaskManager;

// Queues a root build task at the tile in the owner's queue; with needs_materials it gets its
// haul child before any unit is offered the work. Then an idle worker unit of the owner is
// offered it. The stored root; null for a null manager.
BuildTask* add_build_task(TaskManager* task_manager, world_tile tile, block_id block, player_id owner,
                          bool needs_materials);
// Adds one haul of materials under the build task (same owner, location and block), offering
// it to nobody. The stored child; null for a null manager or parent.
BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* task_manager, BuildTask* parent);
