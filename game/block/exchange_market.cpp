#include "game/block/exchange.h"

// The order books come with the exchange; until then an exchange has no stored orders to read.
void restore_exchange_market(Exchange& exchange) { (void)exchange; }

// Orders and fills come with the order books; until then an exchange has no rows to write.
void db_flush_exchange(Exchange& exchange, DbFlushStats& stats) {
    (void)exchange;
    (void)stats;
}

// Exchanges hold no assets until the exchange's assets exist, so there is nothing to release.
bool release_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount) {
    (void)exchange;
    (void)player;
    (void)item_type;
    (void)amount;
    return false;
}
