// The start-up reads whose rows belong to later parts of the server: the type-name tables with
// the exchange caches and the tasks. Each reads nothing yet and succeeds, so that the load of
// the persistent state runs its steps in their order. The stockpiles' read is with their rows
// (stockpile_rows.cpp).
#include "game/server/database_startup_reads.h"

DbResult db_load_startup_caches(DbState& state) {
    (void)state;
    return {true, {}};
}

DbResult db_read_tasks(DbState& state) {
    (void)state;
    return {true, {}};
}
