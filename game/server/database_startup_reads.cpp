// The start-up reads: the type-name tables with the exchange caches. The exchange caches belong
// to a later part of the server and read nothing yet, so that the load of the persistent state
// runs its steps in their order. The stockpiles' read is with their rows (stockpile_rows.cpp),
// the tasks' with theirs (task_rows.cpp).
#include "game/server/database_startup_reads.h"

#include "definitions.h"
#include "game/server/database_type_names.h"

DbResult db_load_startup_caches(DbState& state) {
    // Every later row names its class by these ids, so the tables come first; the first
    // failure stops the load.
    for (DbResult (*seed)(DbState&) : {db_seed_entity_types, db_seed_block_types, db_seed_item_types,
                                       db_seed_task_types}) {
        DbResult seeded = seed(state);
        if (!seeded.ok) return seeded;
    }
    // The exchange's order and transaction caches are loaded here once they exist.
    state.caches_loaded = true;
    log_verbose(TOPIC_DATABASE,
                "startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=% "
                "ask_orders=% transactions=%",
                state.entity_types.ids.size(), state.block_types.ids.size(), state.item_types.ids.size(),
                state.task_types.ids.size(), 0, 0, 0);
    return {true, {}};
}
