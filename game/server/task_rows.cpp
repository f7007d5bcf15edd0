#include "game/server/task_rows.h"

#include "game/task.h"

// Until task rows are written, a task that needs its row is marked for the frame flush, which is
// what the pipelined connection does outside the flush anyway.
DbResult db_upsert_task(DbState& state, Task* task) {
    (void)state;
    if (!task) return {false, "upsert.tasks: no task"};
    task_mark_db_dirty(task);
    return {true, {}};
}

// No task row is written yet (no task is ever `db_saved`), so there is none to delete.
DbResult db_delete_task(DbState& state, task_id id) {
    (void)state;
    (void)id;
    return {true, {}};
}
