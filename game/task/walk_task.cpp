#include "game/task/walk_task.h"

// Worker units walk as part of their other tasks; a walk of its own is never queued.
void add_walk_task(TaskManager* task_manager) { (void)task_manager; }
