// The exchange: a block at which players trade items for Gold, with its orders and fills.
//
// An exchange holds its players' assets in its own item slots and one order book per tradeable
// item kind. Resting orders are separate allocations held by the exchange's tables and linked
// into the price levels of its books; a fill is recorded as a Transaction. Only the block base
// travels to clients or into the blocks table; everything else is the exchange's run-time state.
#pragma once

#include <vector>

#include "game/block/block.h"
#include "game/item/item_slot.h"
#include "game/outbox.h"

// The answer to a placing, depositing or withdrawing command at an exchange.
#define EXCHANGE_ACTION_RESULT_LIST(X)                                                            \
    X(OK, 0) X(INVALID_REQUEST, 1) X(INSUFFICIENT_ITEMS, 2) X(INSUFFICIENT_GOLD, 3) X(PERSISTENCE_FAILED, 4) \
    X(TASK_CREATED, 5)
BRIM_ENUM(EXCHANGE_ACTION_RESULT, u8, false, EXCHANGE_ACTION_RESULT_LIST)

// The exchange's run-time structures, built with the order books.
struct ExchangeBidOrders;  // bid_order_id -> BidOrder*, every bid until the frame flush frees it
struct ExchangeAskOrders;  // ask_order_id -> AskOrder*
struct OrderBookSet;       // one order book per tradeable item kind
struct BidLimitLevel;      // one price on the bid side of a book
struct AskLimitLevel;      // one price on the ask side of a book

struct Exchange : Block {
    ExchangeBidOrders* bid_orders = nullptr;
    ExchangeAskOrders* ask_orders = nullptr;
    ItemSlotStorage item_slots;  // the assets held for every player (owner kind EXCHANGE)
    OrderBookSet* books = nullptr;
    std::vector<player_id> update_subscriptions;  // players who receive its order records

    Exchange();
};
BRIM_REFLECT(Exchange, base<Block>("block"), field("bid_orders", &Exchange::bid_orders, NoNetworking | JsonIgnore),
             field("ask_orders", &Exchange::ask_orders, NoNetworking | JsonIgnore),
             field("item_slots", &Exchange::item_slots, NoNetworking | JsonIgnore),
             field("books", &Exchange::books, NoNetworking | JsonIgnore),
             field("update_subscriptions", &Exchange::update_subscriptions, NoNetworking | JsonIgnore))

inline Exchange::Exchange() { block_type = type_of<Exchange>(); }

// An exchange has no per-step rule.
inline void update_block(Exchange&, f32) {}

// A signed 128-bit count of femtoseconds since 1969-07-20 20:17:39 UTC, low 64 bits first.
struct Timestamp {
    u64 low = 0;
    s64 high = 0;

    constexpr bool operator==(const Timestamp&) const = default;
};
BRIM_REFLECT(Timestamp, field("low", &Timestamp::low), field("high", &Timestamp::high))

// The base record of bids and asks.
struct Order : Object {
    Type order_type;  // AskOrder or BidOrder
    player_id owner_id;
    Type item_type;  // the item kind traded
    s64 price = 0;   // Gold per item
    s64 volume = 0;  // items still to trade
    Timestamp time;  // wall-clock time of placement

    Order();
};
BRIM_REFLECT(Order, base<Object>("object"), type_field("order_type", &Order::order_type, ClassFamily::ORDER, JsonIgnore),
             field("owner_id", &Order::owner_id),
             type_field("item_type", &Order::item_type, ClassFamily::ITEM, JsonIgnore), field("price", &Order::price),
             field("volume", &Order::volume), field("time", &Order::time))

inline Order::Order() { object_type = type_of<Order>(); }

struct AskOrder : Order {
    ask_order_id id;
    bool db_dirty = false;
    bool db_saved = false;
    bool db_delete = false;
    AskLimitLevel* limitlevel = nullptr;
    AskOrder* previous = nullptr;  // the older neighbour in the level
    AskOrder* next = nullptr;      // the newer neighbour

    AskOrder();
};
BRIM_REFLECT(AskOrder, base<Order>("order"), field("id", &AskOrder::id),
             field("db_dirty", &AskOrder::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &AskOrder::db_saved, NoNetworking | JsonIgnore),
             field("db_delete", &AskOrder::db_delete, NoNetworking | JsonIgnore),
             field("limitlevel", &AskOrder::limitlevel), field("previous", &AskOrder::previous),
             field("next", &AskOrder::next))

inline AskOrder::AskOrder() { order_type = type_of<AskOrder>(); }

struct BidOrder : Order {
    bid_order_id id;
    bool db_dirty = false;
    bool db_saved = false;
    bool db_delete = false;
    BidLimitLevel* limitlevel = nullptr;
    BidOrder* previous = nullptr;
    BidOrder* next = nullptr;

    BidOrder();
};
BRIM_REFLECT(BidOrder, base<Order>("order"), field("id", &BidOrder::id),
             field("db_dirty", &BidOrder::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &BidOrder::db_saved, NoNetworking | JsonIgnore),
             field("db_delete", &BidOrder::db_delete, NoNetworking | JsonIgnore),
             field("limitlevel", &BidOrder::limitlevel), field("previous", &BidOrder::previous),
             field("next", &BidOrder::next))

inline BidOrder::BidOrder() { order_type = type_of<BidOrder>(); }

// One fill.
struct Transaction : Object {
    transaction_id id;
    player_id buyer_id;   // the bid's owner
    player_id seller_id;  // the ask's owner
    Type item_type;
    s64 price = 0;  // the ask order's price
    s64 volume = 0;
    Timestamp time;
    bool db_dirty = false;
    bool db_saved = false;

    Transaction();
};
BRIM_REFLECT(Transaction, base<Object>("object"), field("id", &Transaction::id),
             field("buyer_id", &Transaction::buyer_id), field("seller_id", &Transaction::seller_id),
             type_field("item_type", &Transaction::item_type, ClassFamily::ITEM, JsonIgnore),
             field("price", &Transaction::price), field("volume", &Transaction::volume),
             field("time", &Transaction::time), field("db_dirty", &Transaction::db_dirty, NoNetworking | JsonIgnore),
             field("db_saved", &Transaction::db_saved, NoNetworking | JsonIgnore))

inline Transaction::Transaction() { object_type = type_of<Transaction>(); }

// An entry of the start-up cache of stored transactions.
struct Cached_Transaction {
    block_id exchange_id;  // the exchange the transaction belongs to
    Transaction transaction;
};

// Rebuilds the order books of an exchange whose chunk was just hydrated from its stored bid and
// ask orders and its transactions; nothing is matched or sent. Main thread.
void restore_exchange_market(Exchange& exchange);

// The frame flush's pass over one exchange: its changed and removed orders and its new fills
// become rows of the frame batch, counted in the flush's statistics. Main thread, inside the
// frame flush.
void db_flush_exchange(Exchange& exchange, DbFlushStats& stats);

// The escrow back to free stock: when the player's reserved stacks of the class in the exchange
// hold at least the amount, that amount becomes free again (each changed stack written) and the
// player is sent the exchange's items snapshot; with less reserved nothing changes and the
// result is false. Null is refused.
bool release_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount);

// An exchange as a building site of the owner at the tile, with the next block id and 16 Log to
// deliver; refused as every block spawn is (MISSING_CHUNK, POSITION_OCCUPIED). Main thread.
[[nodiscard]] BlockSpawnResult spawn_exchange(player_id owner, world_tile tile);
