// What the exchange asks of persistence and replication: the order and fill rows it creates
// and the records and snapshots it sends. The world reaches the server only through the
// outbox; these procedures are the exchange's side of that seam and keep their documented
// names. Until they are routed through the outbox, a row create takes the next id from the
// world's counters (as a database would) and every send does nothing.
//
// Tests may install their own table (`install_exchange_hooks`) to watch what the exchange
// sends or to refuse a row; install on the main thread while nothing trades.
#pragma once

#include <string>

#include "game/block/exchange.h"

template <class Id>
struct [[nodiscard]] DbCreateResult {
    bool ok = false;
    Id id;
    std::string error;
};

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

ExchangeHooks exchange_hooks_defaults();
void install_exchange_hooks(const ExchangeHooks& hooks);

// The row of a new order or fill; id 0 takes the next id.
DbCreateResult<bid_order_id> db_create_bid_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, bid_order_id id);
DbCreateResult<ask_order_id> db_create_ask_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, ask_order_id id);
DbCreateResult<transaction_id> db_create_transaction(s64 price, s64 volume, block_id exchange, Type item_type,
                                                     player_id buyer, player_id seller, transaction_id id);
// The order and fill records to one subscriber of the exchange.
void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber);
void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber);
void send_replication_update_order(world_tile tile, block_id exchange, const Order& order, u64 order_id,
                                   player_id subscriber);
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id subscriber);
// The player's stacks in the exchange, to the player. Called under the exchange's guard.
void send_exchange_items_snapshot(Exchange& exchange, player_id player);
