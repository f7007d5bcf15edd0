// The rows of the tasks table: one per live task of every player, roots and children alike, and
// their load at start-up, which rebuilds every player's queue and task trees from them.
//
// Writes follow the pipeline's deferral rule: pipelined and outside the frame flush an upsert
// only marks the task for the flush and reports ok, and a delete sends nothing (the task is
// found and set CANCELLED; its finalisation removes it). Real writes, synchronous or queued
// into the frame batch, run on the main thread only; the upsert is also called from
// chunk-group threads, where the connection is pipelined and it only marks.
//
// The load (db_read_tasks, database_startup_reads.h) runs on the main thread on a synchronous
// connection: at start-up and inside the debug world reset's barrier.
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/outbox.h"
#include "game/task.h"

struct DbState;
struct TaskManager;

// The task's row (insert or update by id). Null is refused; a class without a type id or an
// owner 0 is refused (and logged) before any statement is built.
DbResult db_upsert_task(DbState& state, Task* task);
// Deletes the row of the task id (its children's rows go with it).
DbResult db_delete_task(DbState& state, task_id id);

// A stored row as a live task of its class in the owner's storage (in no queue and no parent's
// children yet): the class's defaults, its own members from the data text when that is not
// empty, the row's columns. None, with nothing stored, for a text that does not read, a class
// that is no stored task kind, or id 0.
Task* db_inject_task(TaskManager& manager, Type task_type, task_id id, player_id owner, task_id parent,
                     entity_id brimlet, TASK_STATE state, world_tile location, std::string_view data);
// The same mapping applied in place to the live task with the id: false, changing nothing, when
// there is none, it has another class or the text does not read; an empty text keeps the class's
// own members.
bool db_apply_task_to_existing(Type task_type, task_id id, player_id owner, task_id parent, entity_id brimlet,
                               TASK_STATE state, world_tile location, std::string_view data);
