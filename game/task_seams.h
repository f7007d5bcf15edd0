// Task creation and worker-unit notification that the world and the object model call before
// the task system exists. Each has its final name and signature and does nothing yet.
#pragma once

#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/outbox.h"

// Wakes the queued haul tasks waiting for items of the kind (build-site hauls only for Log,
// craft hauls of that kind) and tells one idle worker unit of each such player to look for a
// task. Any thread (a tree's felling calls it from a chunk-group thread).
void notify_idle_brimlets_of_available_item(Type item_type);

struct Brimlet;
struct CraftOrder;
struct Task;
struct TaskManager;
struct Workshop;

// One fixed step of a worker unit: starts an assigned task, ticks the running task's behaviour
// tree, completes or cancels it. The group step calls it for every live worker unit.
void update(Brimlet& brimlet, f32 dt);
// Queues a root craft task at the workshop (with a haul child per missing recipe input) in the
// owner's queue and notifies an idle worker unit of the owner; null when no loaded recipe has
// the order's item kind. Called from a chunk-group thread: the task manager, its queue and the
// task id counter are reached by several groups at once and need the task system's guard.
Task* add_craft_task(TaskManager* task_manager, Workshop* workshop, CraftOrder* order, player_id owner);

struct Chunk;
struct Player;

// The task with the id from the task storage of any player (searched player by player), or
// null.
Task* get_task(task_id id);

// Offers work to at most one idle, unassigned worker unit of the player (the first in group and
// bucket order): it looks for a task in its owner's queue.
void notify_idle_brimlet_of_new_task(Player& player);
// The unit looks for a task in its owner's queue at once (a new starter unit).
void brimlet_seek_task(Brimlet& brimlet);
// Queues a root stockpile-haul task for the loose stack, to the stockpile's tile, in the owner's
// queue and notifies an idle worker unit of the owner; null when no task is made.
Task* add_stockpilehaul_task(TaskManager* task_manager, item_id item, stockpile_id stockpile, world_tile tile,
                             player_id owner);
// Gives every building site of a freshly hydrated chunk its build task back, and its haul task
// when it still needs materials; the number of sites repaired.
s64 repair_build_tasks_for_chunk(Chunk& chunk);

struct TaskStorage;

// The task storage of the player's task manager; null for none (a player without one).
TaskStorage* task_manager_storage(TaskManager* task_manager);
// The task's row: written now, or only queued for the frame flush while pipelined (ok then).
DbResult db_upsert_task(Task& task);
