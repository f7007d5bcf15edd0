// Task creation and worker-unit notification that the world and the object model call before
// the task system exists. Each has its final name and signature and does nothing yet.
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/outbox.h"

struct Brimlet;
struct Task;
struct TaskManager;

// One fixed step of a worker unit: starts an assigned task, ticks the running task's behaviour
// tree, completes or cancels it. The group step calls it for every live worker unit.
void update(Brimlet& brimlet, f32 dt);

struct Chunk;

// The task with the id from the task storage of any player (searched player by player), or
// null.
Task* get_task(task_id id);

// Gives every building site of a freshly hydrated chunk its build task back, and its haul task
// when it still needs materials; the number of sites repaired.
s64 repair_build_tasks_for_chunk(Chunk& chunk);

struct TaskStorage;

// The task storage of the player's task manager; null for none (a player without one).
TaskStorage* task_manager_storage(TaskManager* task_manager);
// The task's row: written now, or only queued for the frame flush while pipelined (ok then).
DbResult db_upsert_task(Task& task);
