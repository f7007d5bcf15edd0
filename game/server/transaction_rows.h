// The rows of the exchange's fills (transactions): written once, never changed or deleted. Main
// thread. The deferral rule and the cache mirroring are those of the order rows (order_rows.h).
#pragma once

#include "game/server/database.h"

DbCreateResult<transaction_id> db_create_transaction(DbState& state, s64 price, s64 volume, block_id exchange_id,
                                                     Type item_type, player_id buyer, player_id seller,
                                                     transaction_id id);
// Every stored transaction in id order (the start-up load's read).
DbStoredRows<Cached_Transaction> db_read_transaction_cache(DbState& state);
// One exchange's transactions in id order, from the cache when it is loaded, else by a query.
DbStoredRows<Transaction> db_read_transactions(DbState& state, block_id exchange_id);
