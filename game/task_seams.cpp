#include "game/task_seams.h"

// Worker units do nothing until the task system and its behaviour trees exist.
void update(Brimlet& brimlet, f32 dt) {
    (void)brimlet;
    (void)dt;
}

// No build task exists yet, so no site has one to get back.
s64 repair_build_tasks_for_chunk(Chunk& chunk) {
    (void)chunk;
    return 0;
}

// No player has a task storage yet, so no task is found.
Task* get_task(task_id id) {
    (void)id;
    return nullptr;
}

// No task manager exists yet, so no player has a task storage.
TaskStorage* task_manager_storage(TaskManager* task_manager) {
    (void)task_manager;
    return nullptr;
}

// Task rows come with the task system; nothing is written, and nothing can fail.
DbResult db_upsert_task(Task& task) {
    (void)task;
    return DbResult{true, {}};
}
