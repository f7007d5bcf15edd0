// The creator of the WalkTask kind (its record is in game/task.h). No walk task is ever made: the
// creator takes the owner's manager and does nothing.
#pragma once

struct TaskManager;

void add_walk_task(TaskManager* task_manager);
