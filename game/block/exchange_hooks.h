// The exchange's procedures of the world's outbox (game/outbox.h) as one table of their own:
// the order and fill rows it creates and the records and snapshots it sends. Tests install a
// table here to watch what the exchange sends or to refuse a row; the other procedures of the
// outbox stay as installed. Install on the main thread while nothing trades.
#pragma once

#include "game/block/exchange.h"

struct ExchangeHooks {
    DbCreateResult<bid_order_id> (*create_bid_order)(player_id owner, block_id exchange, Type item_type, s64 price,
                                                     s64 volume, bid_order_id id);
    DbCreateResult<ask_order_id> (*create_ask_order)(player_id owner, block_id exchange, Type item_type, s64 price,
                                                     s64 volume, ask_order_id id);
    DbCreateResult<transaction_id> (*create_transaction)(s64 price, s64 volume, block_id exchange, Type item_type,
                                                         player_id buyer, player_id seller, transaction_id id);
    void (*init_bid_order)(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber);
    void (*init_ask_order)(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber);
    void (*update_order)(world_tile tile, block_id exchange, const Order& order, u64 order_id, player_id subscriber);
    void (*init_transaction)(world_tile tile, block_id exchange, const Transaction& transaction,
                             player_id subscriber);
    void (*items_snapshot)(Exchange& exchange, player_id player);
};

// The outbox's defaults for these members (ids from the world's counters, nothing sent).
ExchangeHooks exchange_hooks_defaults();
// Sets these members of the installed outbox.
void install_exchange_hooks(const ExchangeHooks& hooks);
