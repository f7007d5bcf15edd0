// The rows of the tasks table: one per live task of every player, roots and children alike.
//
// Writes follow the pipeline's deferral rule: pipelined and outside the frame flush an upsert
// only marks the task for the flush and reports ok. Main connection; the upsert is also called
// from chunk-group threads, where it only marks.
#pragma once

#include "engine/types.h"
#include "game/outbox.h"

struct DbState;
struct Task;

// The task's row (insert or update by id). Null is refused.
DbResult db_upsert_task(DbState& state, Task* task);
// Deletes the row of the task id.
DbResult db_delete_task(DbState& state, task_id id);
