// The type-name tables and the reads of the persistent state at start-up.
#pragma once

#include "game/server/database.h"


// Clears the type-name tables and the start-up caches.
void db_reset_runtime_caches(DbState& state);
// Seeds the type-name tables and loads the exchange's start-up caches.
DbResult db_load_startup_caches(DbState& state);
// Registers every stored stockpile with its slots.
DbResult db_read_stockpiles(DbState& state);
struct [[nodiscard]] DbTaskLoad {
    bool ok = false;
    s64 loaded = 0;  // tasks injected and kept
    std::string error;
};
// Rebuilds every player's tasks from the table: usable rows become live tasks in their owners'
// queues and their parents' children, in stored order; held tasks come back QUEUED and are
// written back; finished rows and rows whose parent is gone are deleted; unusable rows are
// skipped and kept. Not ok only when the read fails. Its rows are in task_rows.cpp.
DbTaskLoad db_read_tasks(DbState& state);
