// The exchange's commands: limit orders, cancels, deposits, withdrawals, subscriptions and the
// snapshots. An exchange is named by a tile and its id: only the exchange with that id in the
// chunk of that tile counts, and a DESTROYED one does not. Every command acts for the request's
// caller only: its own escrow, its own orders, its own assets.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "definitions.h"
#include "engine/context.h"
#include "game/block/block_lookup.h"
#include "game/block/exchange.h"
#include "game/block/exchange_listing.h"
#include "game/commands.h"
#include "game/item/gold.h"
#include "game/player.h"

namespace {

// The checks that come before the exchange is looked up; false when the order is refused here.
bool limit_order_is_sane(s64 price, s64 volume) {
    if (volume <= 0) {
        log_warning(TOPIC_NETWORK, "Some asshole tried to make a limit order with 0 volume.");
        return false;
    }
    if (price <= 0) {
        log_warning(TOPIC_NETWORK, "Some asshole tried to make a limit order with 0 price.");
        return false;
    }
    return true;
}

// Escrow first, then the order's row and its place in the book, then the match. The guard is
// held throughout, so that no unit's step sees the escrow without its order.
template <class OrderT>
EXCHANGE_ACTION_RESULT place_limit_order(Exchange& exchange, player_id caller, u8 item, Type escrow_type,
                                         s64 escrow, EXCHANGE_ACTION_RESULT short_of,
                                         OrderT* (*place)(Exchange&, u8, player_id, s64, s64), s64 price,
                                         s64 volume) {
    auto guard = lock_exchange(exchange);
    if (!reserve_exchange_asset(&exchange, caller, escrow_type, escrow)) return short_of;
    OrderT* order = place(exchange, item, caller, price, volume);
    if (!order) {
        (void)release_exchange_asset(&exchange, caller, escrow_type, escrow);
        return EXCHANGE_ACTION_RESULT::PERSISTENCE_FAILED;
    }
    match_and_update(exchange, order);
    return EXCHANGE_ACTION_RESULT::OK;
}

// The caller's player and the named exchange, both needed by the cancel, the subscriptions and
// the order and transaction queries.
struct CallerAtExchange {
    Player* player = nullptr;
    Exchange* exchange = nullptr;
    explicit operator bool() const { return player && exchange; }
};
CallerAtExchange find_caller_at_exchange(player_id caller, world_tile tile, block_id exchange_id) {
    return {get_player(caller), get_exchange_from_chunk(tile, exchange_id)};
}

// Every order of the table in its own order (filled and cancelled ones until the frame flush),
// cut to the snapshot limit.
template <class Table>
auto listed_orders(const Exchange& exchange, const Table& table) {
    std::vector<std::remove_pointer_t<typename decltype(table.entries)::value_type>> orders;
    orders.reserve(table.size());
    table.for_each([&](const auto& order) { orders.push_back(order); });
    orders.resize(exchange_snapshot_length(exchange.id, orders.size()));
    return orders;
}

}  // namespace

void handle_rpc_ask_order(player_id caller, world_tile tile, block_id exchange_id, u8 item, s64 price, s64 volume) {
    if (!limit_order_is_sane(price, volume)) return;
    Exchange* exchange = get_exchange_from_chunk(tile, exchange_id);
    Type item_type = item_index_to_type(item);
    EXCHANGE_ACTION_RESULT result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (exchange && exchange_item_is_tradeable(item_type))
        result = place_limit_order<AskOrder>(*exchange, caller, item, item_type, volume,
                                             EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS, add_and_insert_ask, price,
                                             volume);
    send_exchange_action_result(context.network_client.player, tile, exchange_id, result);
}

void handle_rpc_bid_order(player_id caller, world_tile tile, block_id exchange_id, u8 item, s64 price, s64 volume) {
    if (!limit_order_is_sane(price, volume)) return;
    Exchange* exchange = get_exchange_from_chunk(tile, exchange_id);
    Type item_type = item_index_to_type(item);
    EXCHANGE_ACTION_RESULT result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (exchange && exchange_item_is_tradeable(item_type) && price <= EXCHANGE_AMOUNT_MAX / volume)
        result = place_limit_order<BidOrder>(*exchange, caller, item, type_of<Gold>(), price * volume,
                                             EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD, add_and_insert_bid, price,
                                             volume);
    send_exchange_action_result(context.network_client.player, tile, exchange_id, result);
}

// An order already marked `db_delete` (filled or cancelled, waiting for the frame flush) counts
// as absent: its escrow is gone, so a second cancel must give nothing back.
void handle_rpc_cancel_order(player_id caller, world_tile tile, block_id exchange_id, u8 kind, u64 order_id) {
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    Exchange& exchange = *found.exchange;
    auto guard = lock_exchange(exchange);
    if (kind == u8(ORDER_TYPE::ASKORDER)) {
        AskOrder* order = get_ask_order(exchange, ask_order_id(order_id));
        if (!order || order->db_delete) return;
        if (order->owner_id == caller)
            (void)cancel_ask_order(exchange, order);
        else
            log_warning(TOPIC_NETWORK, "Player % tried to cancel ask order % they don't own.", u64(caller), order_id);
    } else if (kind == u8(ORDER_TYPE::BIDORDER)) {
        BidOrder* order = get_bid_order(exchange, bid_order_id(order_id));
        if (!order || order->db_delete) return;
        if (order->owner_id == caller)
            (void)cancel_bid_order(exchange, order);
        else
            log_warning(TOPIC_NETWORK, "Player % tried to cancel bid order % they don't own.", u64(caller), order_id);
    }
}

void handle_rpc_exchange_deposit(world_tile tile, block_id exchange_id, u8 item, s64 amount) {
    Player* player = context.network_client.player;
    Exchange* exchange = get_exchange_from_chunk(tile, exchange_id);
    Type item_type = item_index_to_type(item);
    EXCHANGE_ACTION_RESULT result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (amount > 0 && player && exchange && (item_type == type_of<Gold>() || exchange_item_is_tradeable(item_type)))
        result = create_exchange_deposit_tasks(exchange, player, item_type, amount)
                     ? EXCHANGE_ACTION_RESULT::TASK_CREATED
                     : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
    send_exchange_action_result(player, tile, exchange_id, result);
}

// The task is made outside the exchange's guard (a task's guard comes before it): the
// reservation is taken and let go inside create_exchange_withdraw_task, then the task follows.
void handle_rpc_exchange_withdraw(world_tile tile, block_id exchange_id, u8 item, s64 amount) {
    Player* player = context.network_client.player;
    Exchange* exchange = get_exchange_from_chunk(tile, exchange_id);
    Type item_type = item_index_to_type(item);
    bool gold = item_type == type_of<Gold>();
    EXCHANGE_ACTION_RESULT result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (amount > 0 && player && exchange && (gold || exchange_item_is_tradeable(item_type)))
        result = create_exchange_withdraw_task(exchange, player, item_type, amount)
                     ? EXCHANGE_ACTION_RESULT::TASK_CREATED
                     : (gold ? EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS);
    send_exchange_action_result(player, tile, exchange_id, result);
}

void handle_rpc_subscribe_to_exchange(player_id caller, world_tile tile, block_id exchange_id) {
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    log_info(TOPIC_NETWORK, "Player % subscribed to the exchange at %", found.player->username, found.exchange->pos);
    std::vector<player_id>& subscribers = found.exchange->update_subscriptions;
    if (std::find(subscribers.begin(), subscribers.end(), caller) == subscribers.end()) subscribers.push_back(caller);
}

void handle_rpc_desubscribe_from_exchange(player_id caller, world_tile tile, block_id exchange_id) {
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    log_info(TOPIC_NETWORK, "Player % desubscribed from the exchange at %", found.player->username,
             found.exchange->pos);
    std::vector<player_id>& subscribers = found.exchange->update_subscriptions;
    for (size_t i = 0; i < subscribers.size();) {
        if (subscribers[i] != caller) {
            ++i;
            continue;
        }
        subscribers[i] = subscribers.back();
        subscribers.pop_back();
    }
}

void handle_rpc_get_ask_orders(player_id caller, world_tile tile, block_id exchange_id) {
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    auto guard = lock_exchange(*found.exchange);
    std::vector<AskOrder> orders = listed_orders(*found.exchange, found.exchange->ask_orders->table);
    send_ask_orders_snapshot(found.player, tile, exchange_id, orders);
}

void handle_rpc_get_bid_orders(player_id caller, world_tile tile, block_id exchange_id) {
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    auto guard = lock_exchange(*found.exchange);
    std::vector<BidOrder> orders = listed_orders(*found.exchange, found.exchange->bid_orders->table);
    send_bid_orders_snapshot(found.player, tile, exchange_id, orders);
}

// The caller's own stacks only, whatever the caller id of the request says.
void handle_rpc_get_exchange_items(player_id, world_tile tile, block_id exchange_id) {
    Player* player = context.network_client.player;
    Exchange* exchange = get_exchange_from_chunk(tile, exchange_id);
    if (!player || !exchange) return;
    std::vector<ItemStack> stacks;
    std::vector<ItemSlot> slots;
    collect_exchange_items(*exchange, player->id, stacks, slots);
    send_exchange_items(player, tile, exchange_id, stacks, slots);
}

// The last 16 fills of each book, books in ITEM_TYPE order, oldest first.
void handle_rpc_get_transactions(player_id caller, world_tile tile, block_id exchange_id) {
    constexpr size_t PER_BOOK = 16;
    CallerAtExchange found = find_caller_at_exchange(caller, tile, exchange_id);
    if (!found) return;
    auto guard = lock_exchange(*found.exchange);
    std::vector<Transaction> transactions;
    for_each_orderbook(*found.exchange->books, [&](const OrderBook& book) {
        size_t first = book.fillbook.size() > PER_BOOK ? book.fillbook.size() - PER_BOOK : 0;
        transactions.insert(transactions.end(), book.fillbook.begin() + s64(first), book.fillbook.end());
    });
    send_transactions_snapshot(found.player, tile, exchange_id, transactions);
}
