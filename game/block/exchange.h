// The exchange: a block at which players trade items for Gold, with its orders and fills.
//
// An exchange holds its players' assets in its own item slots and one order book per tradeable
// item kind. Resting orders are separate allocations held by the exchange's tables and linked
// into the price levels of its books; a fill is recorded as a Transaction. Only the block base
// travels to clients or into the blocks table; everything else is the exchange's run-time state.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/heap.h"

#include "game/block/block.h"
#include "game/item/item_slot.h"
#include "game/outbox.h"

// The answer to a placing, depositing or withdrawing command at an exchange.
#define EXCHANGE_ACTION_RESULT_LIST(X)                                                            \
    X(OK, 0) X(INVALID_REQUEST, 1) X(INSUFFICIENT_ITEMS, 2) X(INSUFFICIENT_GOLD, 3) X(PERSISTENCE_FAILED, 4) \
    X(TASK_CREATED, 5)
BRIM_ENUM(EXCHANGE_ACTION_RESULT, u8, false, EXCHANGE_ACTION_RESULT_LIST)

// The exchange's run-time structures (below).
struct ExchangeBidOrders;   // bid_order_id -> BidOrder*, every bid until the frame flush frees it
struct ExchangeAskOrders;   // ask_order_id -> AskOrder*
struct OrderBookSet;        // one order book per tradeable item kind
struct BidLimitLevel;       // one price on the bid side of a book
struct AskLimitLevel;       // one price on the ask side of a book
struct ExchangeGuard;       // the exchange's own lock
struct ExchangeAssetIndex;  // the asset slots by (player, class), in slot order

// The run-time members are allocated with the record and freed with it. A copy is a fresh
// exchange: its block, slots and subscriptions are copied, its tables, books and guard are new
// and empty (orders belong to exactly one exchange); a move hands them over.
struct Exchange : Block {
    ExchangeBidOrders* bid_orders = nullptr;
    ExchangeAskOrders* ask_orders = nullptr;
    ItemSlotStorage item_slots;  // the assets held for every player (owner kind EXCHANGE)
    OrderBookSet* books = nullptr;
    std::vector<player_id> update_subscriptions;  // players who receive its order records
    ExchangeGuard* guard = nullptr;
    ExchangeAssetIndex* asset_index = nullptr;

    Exchange();
    Exchange(const Exchange& other);
    Exchange(Exchange&& other) noexcept;
    Exchange& operator=(const Exchange& other);
    Exchange& operator=(Exchange&& other) noexcept;
    ~Exchange();
};
BRIM_REFLECT(Exchange, base<Block>("block"), field("bid_orders", &Exchange::bid_orders, NoNetworking | JsonIgnore),
             field("ask_orders", &Exchange::ask_orders, NoNetworking | JsonIgnore),
             field("item_slots", &Exchange::item_slots, NoNetworking | JsonIgnore),
             field("books", &Exchange::books, NoNetworking | JsonIgnore),
             field("update_subscriptions", &Exchange::update_subscriptions, NoNetworking | JsonIgnore),
             field("guard", &Exchange::guard, NoNetworking | JsonIgnore),
             field("asset_index", &Exchange::asset_index, NoNetworking | JsonIgnore))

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

// Entries of the start-up caches of stored orders and transactions. `null_cell` marks a stored
// row that held SQL NULL in a column the record needs (the record holds 0 there); the restore
// skips such an order.
struct Cached_Bid_Order {
    block_id exchange_id;  // the exchange the order belongs to
    BidOrder order;
    bool null_cell = false;
};
struct Cached_Ask_Order {
    block_id exchange_id;
    AskOrder order;
    bool null_cell = false;
};
struct Cached_Transaction {
    block_id exchange_id;  // the exchange the transaction belongs to
    Transaction transaction;
    bool null_cell = false;
};

// Rebuilds the order books of an exchange whose chunk was just hydrated from its stored bid and
// ask orders and its transactions; nothing is matched or sent. Main thread.
void restore_exchange_market(Exchange& exchange);

// The frame flush's pass over one exchange: its changed and removed orders and its new fills
// become rows of the frame batch, counted in the flush's statistics. Main thread, inside the
// frame flush.
void db_flush_exchange(Exchange& exchange, DbFlushStats& stats);

// A rolled-back insert of an order's row: the live order with the id (in any resident exchange)
// is marked for a new insert by the next frame flush (or, removed already, for no delete);
// false when no exchange holds it. Main thread.
bool exchange_requeue_order_insert(bool bid, u64 id);

// The escrow back to free stock: when the player's reserved stacks of the class in the exchange
// hold at least the amount, that amount becomes free again (each changed stack written) and the
// player is sent the exchange's items snapshot; with less reserved nothing changes and the
// result is false. Null is refused.
bool release_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount);

// ---------------------------------------------------------------------------------------------
// Run-time structures

// Wall-clock time as a timestamp: seconds x 10^15 + nanoseconds x 10^6, counted from
// 1969-07-20 20:17:39 UTC (Unix time -14182941 s).
Timestamp timestamp_from_unix(s64 seconds, s64 nanoseconds);
// The clock that stamps orders and fills: the wall clock unless a test installs its own.
// Install on the main thread while nothing trades.
using ExchangeClock = Timestamp (*)();
Timestamp exchange_now();
void set_exchange_clock(ExchangeClock clock);  // null: the wall clock again

// The exchange's lock, held across every asset operation, carrying step and snapshot build on
// whatever thread, and across every placement, match and cancel. Order: a task's guard, then
// this one, then `item_pools_mutex`, then the client host's, database and dirty-queue guards,
// then the log ring. Recursive: a settlement calls the asset operations under it.
struct ExchangeGuard {
    std::recursive_mutex mutex;
};
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_exchange(const Exchange& exchange);

// An id -> order table that keeps insertion order (the flush and the listings walk it in that
// order). Removal leaves a hole that later insertions do not fill; holes are compacted away
// when they outnumber the live entries.
template <class Id, class OrderT>
struct OrderTable {
    std::vector<OrderT*> entries;  // insertion order, null for a removed entry
    std::unordered_map<Id, u32> positions;
    u32 live = 0;

    OrderT* find(Id id) const {
        auto it = positions.find(id);
        return it == positions.end() ? nullptr : entries[it->second];
    }
    // Stores the order under its id; an entry with the same id is replaced in its place and the
    // replaced order is answered (the caller decides its fate), else null.
    OrderT* put(Id id, OrderT* order) {
        auto [it, inserted] = positions.try_emplace(id, static_cast<u32>(entries.size()));
        if (!inserted) {
            OrderT* old = entries[it->second];
            entries[it->second] = order;
            return old;
        }
        entries.push_back(order);
        ++live;
        return nullptr;
    }
    // Takes the entry out of the table (the order is not freed); the removed order, or null.
    OrderT* erase(Id id) {
        auto it = positions.find(id);
        if (it == positions.end()) return nullptr;
        OrderT* order = entries[it->second];
        entries[it->second] = nullptr;
        positions.erase(it);
        --live;
        if (entries.size() > 64 && live * 2 < entries.size()) compact();
        return order;
    }
    template <class F>
    void for_each(F&& visit) const {
        for (OrderT* order : entries)
            if (order) visit(*order);
    }
    u32 size() const { return live; }

private:
    void compact() {
        u32 out = 0;
        for (OrderT* order : entries) {
            if (!order) continue;
            entries[out] = order;
            positions[order->id] = out;
            ++out;
        }
        entries.resize(out);
    }
};

struct ExchangeBidOrders {
    OrderTable<bid_order_id, BidOrder> table;
};
struct ExchangeAskOrders {
    OrderTable<ask_order_id, AskOrder> table;
};

// One price on one side of a book. The first member is the price the heaps compare; `volume`
// is the sum of its orders' remaining volumes; the orders run from `head` (oldest) to `tail`
// through their `next` links. `head` and `tail` are both set while the level is in its heap.
struct BidLimitLevel {
    s64 price = 0;
    s64 volume = 0;
    BidOrder* head = nullptr;
    BidOrder* tail = nullptr;
    u32 heap_position = 0;  // the heap's own
};
struct AskLimitLevel {
    s64 price = 0;
    s64 volume = 0;
    AskOrder* head = nullptr;
    AskOrder* tail = nullptr;
    u32 heap_position = 0;
};

inline bool bid_level_above(const BidLimitLevel* a, const BidLimitLevel* b) { return a->price > b->price; }
inline bool ask_level_above(const AskLimitLevel* a, const AskLimitLevel* b) { return a->price < b->price; }
using BidHeap = Heap<BidLimitLevel, bid_level_above>;  // highest price on top
using AskHeap = Heap<AskLimitLevel, ask_level_above>;  // lowest price on top

// One item kind's book. Each side holds one level per price; `bid_levels` / `ask_levels` find
// the level of a price without walking the heap. `fillbook` holds every fill since the exchange
// was hydrated, restored ones first; it is never trimmed. The book owns its levels.
struct OrderBook {
    Type item_type;
    BidHeap bidbook;
    AskHeap askbook;
    std::vector<Transaction> fillbook;
    std::unordered_map<s64, BidLimitLevel*> bid_levels;
    std::unordered_map<s64, AskLimitLevel*> ask_levels;

    OrderBook() = default;
    OrderBook(const OrderBook&) = delete;
    OrderBook& operator=(const OrderBook&) = delete;
    ~OrderBook();
};

// One book per tradeable item kind, the class names in lower case, alphabetical.
struct OrderBookSet {
    OrderBook berry;
    OrderBook ironoreitem;
    OrderBook itembed;
    OrderBook itemwheat;
    OrderBook log;
    OrderBook rawmeat;

    OrderBookSet();
};

// ---------------------------------------------------------------------------------------------
// Order books and matching. The caller holds the exchange's guard (`lock_exchange`).

// Berry, ItemBed, ItemWheat, Log, IronOreItem and RawMeat; Gold, the tools and Empty are not.
bool exchange_item_is_tradeable(Type item_type);
// The book of the item index as on the wire (BERRY 1, ITEMBED 3, ITEMWHEAT 4, LOG 5,
// IRONOREITEM 7, RAWMEAT 9); null for any other index.
OrderBook* orderbook_set_get(OrderBookSet& books, u8 item_index);
OrderBook* get_orderbook(Exchange& exchange, u8 item_index);
// The book of an item class; null for a class without one.
OrderBook* orderbook_of(OrderBookSet& books, Type item_type);
OrderBook* get_orderbook_of_type(Exchange& exchange, Type item_type);
// Every book in ITEM_TYPE order (the order the books are walked in one by one).
template <class F>
void for_each_orderbook(OrderBookSet& books, F&& visit) {
    visit(books.berry);
    visit(books.itembed);
    visit(books.itemwheat);
    visit(books.log);
    visit(books.ironoreitem);
    visit(books.rawmeat);
}

// Places an order: its row first (null, logged, nothing else changed when refused), then the
// order in its exchange's table and at the tail of its price's level. No match: the command
// calls match_and_update right after. The caller has checked the item and taken the escrow.
BidOrder* add_and_insert_bid(Exchange& exchange, u8 item_index, player_id owner, s64 price, s64 volume);
AskOrder* add_and_insert_ask(Exchange& exchange, u8 item_index, player_id owner, s64 price, s64 volume);
// Matches the order just placed against the best orders of the other side, settling each fill
// at the ask's price; a filled order leaves its level and gets `db_delete`.
void match_and_update(Exchange& exchange, BidOrder* bid);
void match_and_update(Exchange& exchange, AskOrder* ask);
// A stored row back in the books (restore): `db_saved`, no match, no record. Null, with nothing
// changed, for what placing refuses: an item without a book, price or volume <= 0, a bid whose
// price x volume passes 2^63 - 1, a level sum that would overflow, or an id already held.
BidOrder* add_bid(Exchange& exchange, const BidOrder& row);
AskOrder* add_ask(Exchange& exchange, const AskOrder& row);
// One fill's movement of escrow: all of it or, when a stack cannot be written or attached,
// none of it (false).
bool settle_exchange_fill(Exchange& exchange, Type item_type, player_id buyer, player_id seller, s64 bid_price,
                          s64 ask_price, s64 volume);
// Records a fill: its row, the Transaction in the book's fillbook, its creation record to the
// subscribers. A refused row is logged and the fill stays without a Transaction.
void insert_and_add_transaction(OrderBook& book, s64 price, s64 volume, Exchange& exchange, Type item_type,
                                player_id buyer, player_id seller);
// The oldest order of the top level of the side, or null.
BidOrder* get_best_bid(OrderBook& book);
AskOrder* get_best_ask(OrderBook& book);
// The order from the exchange's table (a `db_delete` one included until the flush), or null.
BidOrder* get_bid_order(Exchange& exchange, bid_order_id id);
AskOrder* get_ask_order(Exchange& exchange, ask_order_id id);
// Gives the escrow back, takes the order out of its level and sets `db_delete`. An order
// already marked `db_delete` is left as it is (false): its escrow is gone and its level may be.
bool cancel_bid_order(Exchange& exchange, BidOrder* order);
bool cancel_ask_order(Exchange& exchange, AskOrder* order);
// Takes the order out of its level wherever it sits (freeing an emptied level wherever it sits
// in its heap) and out of no table; for the frame flush and the mending of a book.
void unlink_bid_order(Exchange& exchange, BidOrder* order);
void unlink_ask_order(Exchange& exchange, AskOrder* order);
// Frees every order, level and fill of the exchange (the record's destruction).
void clear_exchange_market(Exchange& exchange);

// The largest bid product the checks accept (the Gold that price x volume may come to).
inline constexpr s64 EXCHANGE_AMOUNT_MAX = 0x7fffffffffffffffLL;
// Whether price x volume is a product that fits (both above 0 and no overflow).
bool exchange_product_fits(s64 price, s64 volume);

// ---------------------------------------------------------------------------------------------
// Assets: the players' stacks in the exchange's slots (owner kind EXCHANGE). Each operation
// takes the exchange's guard and `item_pools_mutex` and is all-or-nothing: a failed stack
// write or attach leaves every count and state as it was. Any thread.

// The sum of the player's live stacks of the class whose RESERVED bit equals `reserved`;
// saturates at 2^63 - 1. 0 for a null exchange.
s64 exchange_asset_amount(const Exchange* exchange, player_id player, Type item_type, bool reserved);
// Free stock into escrow (splitting the last stack touched); false when the exchange is null,
// the amount is 0 or less, or the free amount is below it.
bool reserve_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount);
// (declared above) release_exchange_asset: escrow back to free stock; an amount of 0 succeeds
// and still sends the snapshot.
// Escrow spent: the reserved stacks lowered or marked DESTROYED; no snapshot.
bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount);
// Proceeds and refunds: the first free stack grows, or (none, or it would overflow) a new one
// starts; no snapshot. 0 succeeds with no change.
bool credit_exchange_asset(Exchange* exchange, player_id player, Type item_type, s64 amount);

struct Player;
// Deposit tasks carrying the player's stacks of the class (outside every exchange's slots) to
// the exchange; each source is reserved whole. False with nothing changed when they do not
// cover the amount.
bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, Type item_type, s64 amount);
// Reserves the amount and queues one withdrawal task; the reservation is given back when the
// task cannot be made.
bool create_exchange_withdraw_task(Exchange* exchange, Player* player, Type item_type, s64 amount);
// An exchange as a building site of the owner at the tile, with the next block id and 16 Log to
// deliver; refused as every block spawn is (MISSING_CHUNK, POSITION_OCCUPIED). Main thread.
[[nodiscard]] BlockSpawnResult spawn_exchange(player_id owner, world_tile tile);
