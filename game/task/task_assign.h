// Between a queued task tree and a worker unit: the next runnable task of a tree, the
// assignment of a task to a unit and the retry delay of a task that cannot be served now.
#pragma once

#include "engine/types.h"

struct Brimlet;
struct Task;

// How long a task that could not be served waits before it is offered again.
inline constexpr f64 TASK_ASSIGNMENT_RETRY_SECONDS = 10.0;

// Gives a QUEUED task to the unit: the task leaves its owner's queue (a child was never in it),
// becomes ASSIGNED to the unit and its row is written; the unit is marked assigned with the
// task's id and keeps its state (its step starts the task). False, changing nothing, for a null
// task or unit or a task that is not QUEUED.
bool task_assign(Task* task, Brimlet* brimlet);

// The task of the tree that a unit should take next: depth first in children order, children
// before their parent. The first child holding a runnable task answers; a finished or missing
// child is passed over; an active child with nothing runnable below it ends the search with
// none. After the children, the task itself when QUEUED. Null for a null or finished task.
Task* get_next_subtask(Task* task);
// The same for the stored task with the id (null when none is stored).
Task* get_next_subtask(task_id id);

// The task is not offered again before now + TASK_ASSIGNMENT_RETRY_SECONDS.
void defer_task_assignment_retry(Task* task, f64 now);
