// The type-name tables and the reads of the persistent state at start-up.
#pragma once

#include "game/server/database.h"


// Clears the type-name tables and the start-up caches.
void db_reset_runtime_caches(DbState& state);
// Seeds the type-name tables and loads the exchange's start-up caches.
DbResult db_load_startup_caches(DbState& state);
// Registers every stored stockpile with its slots.
DbResult db_read_stockpiles(DbState& state);
// Injects the active tasks into their owners' queues.
DbResult db_read_tasks(DbState& state);
