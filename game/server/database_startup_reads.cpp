// The start-up reads: the type-name tables with the exchange caches. The stockpiles' read is with
// their rows (stockpile_rows.cpp), the tasks' with theirs (task_rows.cpp).
#include "game/server/database_startup_reads.h"

#include "definitions.h"
#include "game/server/database_type_names.h"
#include "game/server/order_rows.h"
#include "game/server/transaction_rows.h"

DbResult db_load_startup_caches(DbState& state) {
    // Every later row names its class by these ids, so the tables come first; the first
    // failure stops the load.
    for (DbResult (*seed)(DbState&) : {db_seed_entity_types, db_seed_block_types, db_seed_item_types,
                                       db_seed_task_types}) {
        DbResult seeded = seed(state);
        if (!seeded.ok) return seeded;
    }
    // Every order and transaction once: each exchange's books are rebuilt from these when its
    // chunk is hydrated, without a query.
    DbStoredRows<Cached_Bid_Order> bids = db_read_bid_order_cache(state);
    if (!bids.ok) return {false, std::move(bids.error)};
    state.bid_order_cache = std::move(bids.rows);
    DbStoredRows<Cached_Ask_Order> asks = db_read_ask_order_cache(state);
    if (!asks.ok) return {false, std::move(asks.error)};
    state.ask_order_cache = std::move(asks.rows);
    DbStoredRows<Cached_Transaction> transactions = db_read_transaction_cache(state);
    if (!transactions.ok) return {false, std::move(transactions.error)};
    state.transaction_cache = std::move(transactions.rows);
    state.caches_loaded = true;
    log_verbose(TOPIC_DATABASE,
                "startup.cache loaded entity_types=% block_types=% item_types=% task_types=% bid_orders=% "
                "ask_orders=% transactions=%",
                state.entity_types.ids.size(), state.block_types.ids.size(), state.item_types.ids.size(),
                state.task_types.ids.size(), state.bid_order_cache.size(), state.ask_order_cache.size(),
                state.transaction_cache.size());
    return {true, {}};
}
