#include "game/block/exchange_hooks.h"

#include "game/id_counters.h"

namespace {

template <class Id>
DbCreateResult<Id> counter_id(Id id, Id (*allocate)()) {
    if (id == 0) id = allocate();
    if (id == 0) return {false, 0, "no id available"};
    return {true, id, {}};
}

DbCreateResult<bid_order_id> bid_without_database(player_id, block_id, Type, s64, s64, bid_order_id id) {
    return counter_id(id, allocate_bid_order_id);
}
DbCreateResult<ask_order_id> ask_without_database(player_id, block_id, Type, s64, s64, ask_order_id id) {
    return counter_id(id, allocate_ask_order_id);
}
DbCreateResult<transaction_id> transaction_without_database(s64, s64, block_id, Type, player_id, player_id,
                                                            transaction_id id) {
    return counter_id(id, allocate_transaction_id);
}

ExchangeHooks installed = exchange_hooks_defaults();

}  // namespace

ExchangeHooks exchange_hooks_defaults() {
    return ExchangeHooks{
        .create_bid_order = bid_without_database,
        .create_ask_order = ask_without_database,
        .create_transaction = transaction_without_database,
        .init_bid_order = [](world_tile, block_id, const BidOrder&, player_id) {},
        .init_ask_order = [](world_tile, block_id, const AskOrder&, player_id) {},
        .update_order = [](world_tile, block_id, const Order&, u64, player_id) {},
        .init_transaction = [](world_tile, block_id, const Transaction&, player_id) {},
        .items_snapshot = [](Exchange&, player_id) {},
    };
}

void install_exchange_hooks(const ExchangeHooks& hooks) { installed = hooks; }

DbCreateResult<bid_order_id> db_create_bid_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, bid_order_id id) {
    return installed.create_bid_order(owner, exchange, item_type, price, volume, id);
}
DbCreateResult<ask_order_id> db_create_ask_order(player_id owner, block_id exchange, Type item_type, s64 price,
                                                 s64 volume, ask_order_id id) {
    return installed.create_ask_order(owner, exchange, item_type, price, volume, id);
}
DbCreateResult<transaction_id> db_create_transaction(s64 price, s64 volume, block_id exchange, Type item_type,
                                                     player_id buyer, player_id seller, transaction_id id) {
    return installed.create_transaction(price, volume, exchange, item_type, buyer, seller, id);
}
void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber) {
    installed.init_bid_order(tile, exchange, order, subscriber);
}
void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber) {
    installed.init_ask_order(tile, exchange, order, subscriber);
}
void send_replication_update_order(world_tile tile, block_id exchange, const Order& order, u64 order_id,
                                   player_id subscriber) {
    installed.update_order(tile, exchange, order, order_id, subscriber);
}
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id subscriber) {
    installed.init_transaction(tile, exchange, transaction, subscriber);
}
void send_exchange_items_snapshot(Exchange& exchange, player_id player) { installed.items_snapshot(exchange, player); }
