// The order books: placing, matching, cancelling and the level bookkeeping.
//
// Both sides are one template over a side's traits. The mirror images differ in three places:
// the test that leaves the match loop, the fill price (always the ask's) and which order of a
// fill is handled first (an incoming bid before the resting ask; a resting bid before the
// incoming ask). A filled or cancelled order leaves its level wherever it sits and an emptied
// level leaves its heap wherever it sits, so a book left crossed by a failed settlement stays
// consistent.
#include <chrono>
#include <ctime>
#include <utility>

#include "definitions.h"
#include "engine/assert.h"
#include "game/block/exchange.h"
#include "game/block/exchange_assets.h"
#include "game/outbox.h"
#include "game/chunk.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item.h"
#include "game/item/item_bed.h"
#include "game/item/item_wheat.h"
#include "game/item/log.h"
#include "game/item/raw_meat.h"

// ---------------------------------------------------------------------------------------------
// Time

Timestamp timestamp_from_unix(s64 seconds, s64 nanoseconds) {
    // The seconds are shifted first, then both parts are brought to femtoseconds: a second is
    // 10^15 of them and a nanosecond 10^6. The casts to __int128 must come before the
    // multiplications, because present-day seconds times 10^15 is about 10^24, far past 64 bits.
    // The input -14182941 s, 0 ns gives exactly 0.
    __int128 femto = (__int128(seconds) + 14182941) * 1000000000000000LL + __int128(nanoseconds) * 1000000;
    Timestamp stamp;
    stamp.low = u64(femto);
    // The upper half is signed and the lower is not, so an instant before the zero point keeps its
    // sign in `high` alone.
    stamp.high = s64(femto >> 64);
    return stamp;
}

namespace {

Timestamp wall_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return timestamp_from_unix(now.tv_sec, now.tv_nsec);
}

// The source of time for new orders and transactions. It is a plain function pointer without a
// lock, and set_exchange_clock(nullptr) puts the wall clock back.
ExchangeClock exchange_clock = wall_clock_now;

}  // namespace

Timestamp exchange_now() { return exchange_clock(); }
void set_exchange_clock(ExchangeClock clock) { exchange_clock = clock ? clock : wall_clock_now; }

// ---------------------------------------------------------------------------------------------
// The record's run-time members

namespace {

// Gives the exchange a fresh, empty market. It overwrites the pointers without freeing them, so it
// may run only in a constructor or after free_runtime.
void allocate_runtime(Exchange& exchange) {
    exchange.bid_orders = new ExchangeBidOrders;
    exchange.ask_orders = new ExchangeAskOrders;
    exchange.books = new OrderBookSet;
    exchange.guard = new ExchangeGuard;
    exchange.asset_index = new_exchange_asset_index();
}

// Orders and levels are freed through clear_exchange_market first, while the tables that lead to
// the orders still exist. Every pointer is then nulled, which is also the state take_runtime
// leaves in its source, so destroying a moved-from exchange passes through here with no books to
// clear.
void free_runtime(Exchange& exchange) {
    if (exchange.books) clear_exchange_market(exchange);
    delete exchange.bid_orders;
    delete exchange.ask_orders;
    delete exchange.books;
    delete exchange.guard;
    delete_exchange_asset_index(exchange.asset_index);
    exchange.bid_orders = nullptr;
    exchange.ask_orders = nullptr;
    exchange.books = nullptr;
    exchange.guard = nullptr;
    exchange.asset_index = nullptr;
}

// Moves ownership and leaves `from` without market or guard. The old pointers of `to` are
// overwritten, so move assignment has to call free_runtime beforehand. Orders and levels stay at
// their addresses, and the links between them remain valid.
void take_runtime(Exchange& to, Exchange& from) {
    to.bid_orders = std::exchange(from.bid_orders, nullptr);
    to.ask_orders = std::exchange(from.ask_orders, nullptr);
    to.books = std::exchange(from.books, nullptr);
    to.guard = std::exchange(from.guard, nullptr);
    to.asset_index = std::exchange(from.asset_index, nullptr);
}

}  // namespace

Exchange::Exchange() {
    block_type = type_of<Exchange>();
    allocate_runtime(*this);
}
// A copy takes the block, the slots and the subscriptions, but starts with empty books and its own
// guard. Sharing the pointers would make two exchanges free the same orders.
Exchange::Exchange(const Exchange& other)
    : Block(other), item_slots(other.item_slots), update_subscriptions(other.update_subscriptions) {
    allocate_runtime(*this);
}
Exchange::Exchange(Exchange&& other) noexcept
    : Block(std::move(other)),
      item_slots(std::move(other.item_slots)),
      update_subscriptions(std::move(other.update_subscriptions)) {
    take_runtime(*this, other);
}
Exchange& Exchange::operator=(const Exchange& other) {
    // Without this test a self-assignment would free its own market and then replace it with an
    // empty one.
    if (this == &other) return *this;
    free_runtime(*this);
    static_cast<Block&>(*this) = other;
    item_slots = other.item_slots;
    update_subscriptions = other.update_subscriptions;
    allocate_runtime(*this);
    return *this;
}
// The target's own market is freed before the source's is taken over. Afterwards the source has no
// guard, so lock_exchange asserts on it.
Exchange& Exchange::operator=(Exchange&& other) noexcept {
    if (this == &other) return *this;
    free_runtime(*this);
    static_cast<Block&>(*this) = std::move(other);
    item_slots = std::move(other.item_slots);
    update_subscriptions = std::move(other.update_subscriptions);
    take_runtime(*this, other);
    return *this;
}
Exchange::~Exchange() { free_runtime(*this); }

// The caller must keep the returned lock in a named variable for as long as it uses the market,
// since a discarded one unlocks at once. The mutex is recursive, so a thread that already holds
// the guard may call another locking function of the same exchange.
std::unique_lock<std::recursive_mutex> lock_exchange(const Exchange& exchange) {
    BRIM_ASSERT(exchange.guard, "exchange % has no guard", u64(exchange.id));
    return std::unique_lock<std::recursive_mutex>(exchange.guard->mutex);
}

// Frees levels only. The orders linked from them are owned by the exchange's order tables and are
// deleted in clear_exchange_market, which also empties these maps so that no level is freed twice.
OrderBook::~OrderBook() {
    for (auto& [price, level] : bid_levels) delete level;
    for (auto& [price, level] : ask_levels) delete level;
}

// Stamps each book with the item type it trades, which match_order later passes to settlement. The
// result of orderbook_of is dereferenced unchecked, so a kind added to TRADEABLE_ITEM_KINDS needs
// its branch there too, or construction dereferences null.
OrderBookSet::OrderBookSet() {
#define BRIM_BOOK_TYPE_(C) orderbook_of(*this, type_of<C>())->item_type = type_of<C>();
    TRADEABLE_ITEM_KINDS(BRIM_BOOK_TYPE_)
#undef BRIM_BOOK_TYPE_
}

// ---------------------------------------------------------------------------------------------
// Books

bool exchange_item_is_tradeable(Type item_type) {
// Expands to one comparison per kind in TRADEABLE_ITEM_KINDS, so extending that list extends this
// test.
#define BRIM_TRADEABLE_(C) \
    if (item_type == type_of<C>()) return true;
    TRADEABLE_ITEM_KINDS(BRIM_TRADEABLE_)
#undef BRIM_TRADEABLE_
    return false;
}

// The one mapping from item type to book. Null means the type has no book, and placing, matching
// and restoring all rely on that answer to turn such an item away.
OrderBook* orderbook_of(OrderBookSet& books, Type item_type) {
    if (item_type == type_of<Berry>()) return &books.berry;
    if (item_type == type_of<IronOreItem>()) return &books.ironoreitem;
    if (item_type == type_of<ItemBed>()) return &books.itembed;
    if (item_type == type_of<ItemWheat>()) return &books.itemwheat;
    if (item_type == type_of<Log>()) return &books.log;
    if (item_type == type_of<RawMeat>()) return &books.rawmeat;
    return nullptr;
}

OrderBook* orderbook_set_get(OrderBookSet& books, u8 item_index) {
    return orderbook_of(books, item_index_to_type(item_index));
}
// Null both for an item without a book and for an exchange whose market has been moved away.
OrderBook* get_orderbook(Exchange& exchange, u8 item_index) {
    return exchange.books ? orderbook_set_get(*exchange.books, item_index) : nullptr;
}
OrderBook* get_orderbook_of_type(Exchange& exchange, Type item_type) {
    return exchange.books ? orderbook_of(*exchange.books, item_type) : nullptr;
}

// Tests price x volume against the limit by dividing, so the test itself cannot overflow. With a
// limit of 100 and volume 3, 100 / 3 is 33: price 33 passes (99) and 34 fails (102). The sign
// tests come first and keep the divisor above zero.
bool exchange_product_fits(s64 price, s64 volume) {
    return price > 0 && volume > 0 && price <= EXCHANGE_AMOUNT_MAX / volume;
}

// ---------------------------------------------------------------------------------------------
// The two sides

namespace {

struct AskSide;

// The compile-time traits that let the templates below serve bids: which heap, level map, table,
// row creator and escrow to use. AskSide must offer the same names, and `Other` leads a matching
// order to the opposite side.
struct BidSide {
    using OrderT = BidOrder;
    using LevelT = BidLimitLevel;
    using IdT = bid_order_id;
    using Other = AskSide;
    static constexpr bool is_bid = true;
    static BidHeap& heap(OrderBook& book) { return book.bidbook; }
    static std::unordered_map<s64, BidLimitLevel*>& levels(OrderBook& book) { return book.bid_levels; }
    static OrderTable<bid_order_id, BidOrder>& table(Exchange& exchange) { return exchange.bid_orders->table; }
    static DbCreateResult<bid_order_id> create_row(player_id owner, block_id exchange, Type item, s64 price,
                                                   s64 volume) {
        return db_create_bid_order(owner, exchange, item, price, volume, 0);
    }
    static constexpr const char* create_failed = "Failed to create bid order: %";
    static void send_init(world_tile tile, block_id exchange, const BidOrder& order, player_id subscriber) {
        send_replication_init_bid_order(tile, exchange, order, subscriber);
    }
    // The escrow an order of this side holds: price x remaining volume Gold.
    static Type escrow_type(const BidOrder&) { return type_of<Gold>(); }
    // The volume is what remains unfilled, so the amount shrinks with each fill. A bid of 5 at
    // price 10 with 3 filled still holds 10 x 2 = 20 Gold.
    static s64 escrow_amount(const BidOrder& order) { return order.price * order.volume; }
};

// The ask counterpart of BidSide. Its escrow is the goods themselves, so the amount is the
// remaining volume of the order's own item type and the price plays no part.
struct AskSide {
    using OrderT = AskOrder;
    using LevelT = AskLimitLevel;
    using IdT = ask_order_id;
    using Other = BidSide;
    static constexpr bool is_bid = false;
    static AskHeap& heap(OrderBook& book) { return book.askbook; }
    static std::unordered_map<s64, AskLimitLevel*>& levels(OrderBook& book) { return book.ask_levels; }
    static OrderTable<ask_order_id, AskOrder>& table(Exchange& exchange) { return exchange.ask_orders->table; }
    static DbCreateResult<ask_order_id> create_row(player_id owner, block_id exchange, Type item, s64 price,
                                                   s64 volume) {
        return db_create_ask_order(owner, exchange, item, price, volume, 0);
    }
    static constexpr const char* create_failed = "Failed to create ask order: %";
    static void send_init(world_tile tile, block_id exchange, const AskOrder& order, player_id subscriber) {
        send_replication_init_ask_order(tile, exchange, order, subscriber);
    }
    static Type escrow_type(const AskOrder& order) { return order.item_type; }
    static s64 escrow_amount(const AskOrder& order) { return order.volume; }
};

// Takes the level at the top of the side's heap and returns its head. Because link_order appends
// at the tail, orders at one price are served in the order they were linked. Null means that side
// of the book is empty.
template <class Side>
typename Side::OrderT* best_of(OrderBook& book) {
    HeapLookup<typename Side::LevelT> top = heap_peek(Side::heap(book));
    if (!top.found) return nullptr;
    BRIM_ASSERT(top.p->head, "level at % in its heap without orders", top.p->price);
    return top.p->head;
}

// Whether the order can join its price's level without the level's sum overflowing.
template <class Side>
bool level_has_room(OrderBook& book, s64 price, s64 volume) {
    auto& levels = Side::levels(book);
    auto it = levels.find(price);
    // Written as a subtraction so that the sum is never formed. With a limit of 100 and a level
    // holding 70, a volume of 30 passes (70 <= 70) and 31 fails (70 <= 69).
    return it == levels.end() || it->second->volume <= EXCHANGE_AMOUNT_MAX - volume;
}

// Appends the order at the tail of its price's level, creating and inserting the level when
// the price has none.
template <class Side>
void link_order(OrderBook& book, typename Side::OrderT* order) {
    using LevelT = typename Side::LevelT;
    auto& levels = Side::levels(book);
    // One lookup both finds the level and reserves its map entry. The null placeholder is replaced
    // below before anything else reads the map.
    auto [it, inserted] = levels.try_emplace(order->price, nullptr);
    if (inserted) {
        LevelT* level = new LevelT;
        level->price = order->price;
        level->volume = order->volume;
        level->head = level->tail = order;
        it->second = level;
        order->limitlevel = level;
        order->previous = order->next = nullptr;
        // The level enters the heap only once its price and head are set: best_of asserts that a
        // level in the heap has an order.
        heap_insert(Side::heap(book), level);
        return;
    }
    LevelT* level = it->second;
    BRIM_ASSERT(level->tail && level->head, "level at % without orders", level->price);
    order->limitlevel = level;
    level->volume += order->volume;
    order->previous = level->tail;
    order->next = nullptr;
    level->tail->next = order;
    level->tail = order;
}

// Takes the order out of its level wherever it sits; an emptied level leaves its heap wherever
// it sits and is freed. Subtracts nothing: the caller has settled the level's volume.
template <class Side>
void unlink_order(OrderBook& book, typename Side::OrderT* order) {
    typename Side::LevelT* level = order->limitlevel;
    // An order without a level is already out of the book, so unlinking twice is harmless.
    if (!level) return;
    if (order->previous) order->previous->next = order->next;
    else level->head = order->next;
    if (order->next) order->next->previous = order->previous;
    else level->tail = order->previous;
    order->previous = order->next = nullptr;
    order->limitlevel = nullptr;
    if (!level->head) {
        BRIM_ASSERT(!level->tail, "level at % with a tail and no head", level->price);
        // The heap and the map both point at the level, so it must leave both before it is freed;
        // the erase still reads the price from it.
        heap_remove(Side::heap(book), level);
        Side::levels(book).erase(level->price);
        delete level;
    }
}

// Checks, creates the row, then links, in that order: an order refused by the checks leaves no row
// behind, and one whose row failed never reaches the book. The row's id becomes the order's id.
// The new order only rests here; match_and_update is the separate call that trades it. Null means
// refused or failed.
template <class Side>
typename Side::OrderT* place_order(Exchange& exchange, u8 item_index, player_id owner, s64 price, s64 volume) {
    using OrderT = typename Side::OrderT;
    Type item_type = item_index_to_type(item_index);
    OrderBook* book = get_orderbook_of_type(exchange, item_type);
    if (!book || price <= 0 || volume <= 0 || !level_has_room<Side>(*book, price, volume)) return nullptr;
    DbCreateResult<typename Side::IdT> row = Side::create_row(owner, exchange.id, item_type, price, volume);
    if (!row.ok) {
        log_error(TOPIC_DATABASE, Side::create_failed, row.error);
        return nullptr;
    }
    OrderT* order = new OrderT;
    order->id = row.id;
    order->owner_id = owner;
    order->item_type = item_type;
    order->price = price;
    order->volume = volume;
    order->time = exchange_now();
    order->db_dirty = true;
    // The table now owns the order and the level only links to it. The pointer stays valid until
    // flush_side removes the order or the market is cleared.
    OrderT* replaced = Side::table(exchange).put(order->id, order);
    BRIM_ASSERT(!replaced, "order id % handed out twice", u64(order->id));
    link_order<Side>(*book, order);
    return order;
}

// Rebuilds an order from a stored row without matching it. It keeps the row's id and time, and
// sets `db_saved` so that a later change updates the volume instead of inserting the row again. A
// row whose id is already in the table is refused with null.
template <class Side>
typename Side::OrderT* restore_order(Exchange& exchange, const typename Side::OrderT& row) {
    using OrderT = typename Side::OrderT;
    OrderBook* book = get_orderbook_of_type(exchange, row.item_type);
    if (!book || Side::table(exchange).find(row.id)) return nullptr;
    if (row.price <= 0 || row.volume <= 0 || !level_has_room<Side>(*book, row.price, row.volume)) return nullptr;
    // A bid's escrow is price x volume Gold: a row past the bound could never have been placed.
    if (Side::is_bid && !exchange_product_fits(row.price, row.volume)) return nullptr;
    OrderT* order = new OrderT;
    order->id = row.id;
    order->owner_id = row.owner_id;
    order->item_type = row.item_type;
    order->price = row.price;
    order->volume = row.volume;
    order->time = row.time;
    order->db_saved = true;
    Side::table(exchange).put(order->id, order);
    link_order<Side>(*book, order);
    return order;
}

template <class OrderT>
void send_update_to_subscribers(Exchange& exchange, const OrderT& order) {
    for (player_id subscriber : exchange.update_subscriptions)
        send_replication_update_order(exchange.pos, exchange.id, order, u64(order.id), subscriber);
}

// A filled order: out of its level, `db_delete`; a partly filled one: `db_dirty`. Answers
// whether it was filled.
template <class Side>
bool after_fill(OrderBook& book, typename Side::OrderT* order) {
    if (order->volume == 0) {
        unlink_order<Side>(book, order);
        order->db_delete = true;
        return true;
    }
    order->db_dirty = true;
    return false;
}

// Trades the incoming order against the best opposite order until it is filled, the prices no
// longer cross or that side is empty. Say a bid of 5 at 10 meets an ask of 3 at 8: 3 trade at 8,
// the ask leaves its level and the bid keeps 2. If the next ask costs 11, the loop ends and the
// bid rests with 2.
template <class Side>
void match_order(Exchange& exchange, typename Side::OrderT* incoming) {
    using Other = typename Side::Other;
    // A removed order, or one no longer linked into a level, must not trade; the loop also writes
    // through `limitlevel`.
    if (!incoming || incoming->db_delete || !incoming->limitlevel) return;
    OrderBook* book = get_orderbook_of_type(exchange, incoming->item_type);
    if (!book) return;
    bool filled = false;
    // The best order is looked up anew each turn because the last fill may have removed it and
    // freed its level. Each completed turn empties at least one of the two orders, so the loop
    // makes progress.
    for (typename Other::OrderT* best = best_of<Other>(*book); best; best = best_of<Other>(*book)) {
        BidOrder* bid;
        AskOrder* ask;
        if constexpr (Side::is_bid) {
            bid = incoming;
            ask = best;
            if (incoming->volume <= 0 || best->volume <= 0 || incoming->price < best->price) break;
        } else {
            bid = best;
            ask = incoming;
            if (best->volume <= 0 || incoming->volume <= 0 || best->price < incoming->price) break;
        }
        // The smaller volume is traded, so neither order can go below zero.
        s64 volume = std::min(incoming->volume, best->volume);
        // Settlement comes before any volume changes. When it fails, both orders keep their
        // volumes and places in the book, while fills already made by this call stand.
        if (!settle_exchange_fill(exchange, book->item_type, bid->owner_id, ask->owner_id, bid->price, ask->price,
                                  volume)) {
            log_error(TOPIC_DATABASE, "Exchange settlement failed exchange=% bid=% ask=%", u64(exchange.id),
                      u64(bid->id), u64(ask->id));
            return;
        }
        incoming->volume -= volume;
        best->volume -= volume;
        // The level sums are lowered here, while both levels surely exist: after_fill may free a
        // level, and unlink_order subtracts nothing itself.
        incoming->limitlevel->volume -= volume;
        best->limitlevel->volume -= volume;
        BRIM_ASSERT(incoming->volume >= 0 && best->volume >= 0, "a fill took more than an order held");
        // Records the trade at the ask's price, even when the bid offered more.
        insert_and_add_transaction(*book, ask->price, volume, exchange, book->item_type, bid->owner_id,
                                   ask->owner_id);
        if constexpr (Side::is_bid) {
            filled = after_fill<Side>(*book, incoming);
            // Subscribers get an update only for a resting order that still has volume. A filled
            // one is announced as destroyed when flush_side removes it.
            if (!after_fill<Other>(*book, best)) send_update_to_subscribers(exchange, *best);
        } else {
            if (!after_fill<Other>(*book, best)) send_update_to_subscribers(exchange, *best);
            filled = after_fill<Side>(*book, incoming);
        }
        if (filled) break;
    }
    if (filled) return;
    // What is left of the incoming order is announced once, after matching, so subscribers first
    // see it with its remaining volume. An order filled at once skips this.
    for (player_id subscriber : exchange.update_subscriptions)
        Side::send_init(exchange.pos, exchange.id, *incoming, subscriber);
}

// Gives back the escrow of the unfilled part and takes the order out of its book. The order itself
// stays in its table, flagged `db_delete`, until a flush deletes the row and frees it, so the
// pointer remains usable until then.
template <class Side>
bool cancel_order(Exchange& exchange, typename Side::OrderT* order) {
    // A filled or cancelled order already carries `db_delete`. This test keeps its escrow from
    // being released a second time.
    if (!order || order->db_delete) return false;
    (void)release_exchange_asset(&exchange, order->owner_id, Side::escrow_type(*order), Side::escrow_amount(*order));
    OrderBook* book = get_orderbook_of_type(exchange, order->item_type);
    if (book && order->limitlevel) {
        // Only the remaining volume is still counted in the level, since fills have already
        // subtracted their share. This must precede the unlinking, which may free the level.
        order->limitlevel->volume -= order->volume;
        unlink_order<Side>(*book, order);
    }
    order->db_delete = true;
    return true;
}

// Removes an order from its level together with its remaining volume, but neither releases escrow
// nor sets `db_delete`. For an order that has already left its level it does nothing.
template <class Side>
void unlink_anywhere(Exchange& exchange, typename Side::OrderT* order) {
    if (!order || !order->limitlevel) return;
    OrderBook* book = get_orderbook_of_type(exchange, order->item_type);
    if (!book) return;
    order->limitlevel->volume -= order->volume;
    unlink_order<Side>(*book, order);
}

}  // namespace

// The guard is held across the checks, the row creation and the linking, so no other holder sees
// an order that is in the table but not yet in a level. It is released on return, so matching
// takes it again.
BidOrder* add_and_insert_bid(Exchange& exchange, u8 item_index, player_id owner, s64 price, s64 volume) {
    auto lock = lock_exchange(exchange);
    return place_order<BidSide>(exchange, item_index, owner, price, volume);
}
AskOrder* add_and_insert_ask(Exchange& exchange, u8 item_index, player_id owner, s64 price, s64 volume) {
    auto lock = lock_exchange(exchange);
    return place_order<AskSide>(exchange, item_index, owner, price, volume);
}
void match_and_update(Exchange& exchange, BidOrder* bid) {
    auto lock = lock_exchange(exchange);
    match_order<BidSide>(exchange, bid);
}
void match_and_update(Exchange& exchange, AskOrder* ask) {
    auto lock = lock_exchange(exchange);
    match_order<AskSide>(exchange, ask);
}
BidOrder* add_bid(Exchange& exchange, const BidOrder& row) {
    auto lock = lock_exchange(exchange);
    return restore_order<BidSide>(exchange, row);
}
AskOrder* add_ask(Exchange& exchange, const AskOrder& row) {
    auto lock = lock_exchange(exchange);
    return restore_order<AskSide>(exchange, row);
}

// Stores one fill, appends it to the book's history and sends it to the subscribers. Without a row
// there is no id, so on failure the fill is neither kept in `fillbook` nor sent, while match_order
// carries on with the trade.
void insert_and_add_transaction(OrderBook& book, s64 price, s64 volume, Exchange& exchange, Type item_type,
                                player_id buyer, player_id seller) {
    DbCreateResult<transaction_id> row = db_create_transaction(price, volume, exchange.id, item_type, buyer, seller, 0);
    if (!row.ok) {
        log_error(TOPIC_DATABASE, "Failed to create database transaction: %", row.error);
        return;
    }
    Transaction transaction;
    transaction.id = row.id;
    transaction.buyer_id = buyer;
    transaction.seller_id = seller;
    transaction.item_type = item_type;
    transaction.price = price;
    transaction.volume = volume;
    transaction.time = exchange_now();
    transaction.db_dirty = true;
    book.fillbook.push_back(transaction);
    for (player_id subscriber : exchange.update_subscriptions)
        send_replication_init_transaction(exchange.pos, exchange.id, book.fillbook.back(), subscriber);
}

BidOrder* get_best_bid(OrderBook& book) { return best_of<BidSide>(book); }
AskOrder* get_best_ask(OrderBook& book) { return best_of<AskSide>(book); }

// Also finds orders that were filled or cancelled but not yet flushed, since they stay in the
// table; a caller that needs a live order has to test `db_delete`.
BidOrder* get_bid_order(Exchange& exchange, bid_order_id id) {
    return exchange.bid_orders ? exchange.bid_orders->table.find(id) : nullptr;
}
AskOrder* get_ask_order(Exchange& exchange, ask_order_id id) {
    return exchange.ask_orders ? exchange.ask_orders->table.find(id) : nullptr;
}

bool cancel_bid_order(Exchange& exchange, BidOrder* order) {
    auto lock = lock_exchange(exchange);
    return cancel_order<BidSide>(exchange, order);
}
bool cancel_ask_order(Exchange& exchange, AskOrder* order) {
    auto lock = lock_exchange(exchange);
    return cancel_order<AskSide>(exchange, order);
}

// Takes no guard itself, unlike the cancel functions, so the caller has to hold it.
void unlink_bid_order(Exchange& exchange, BidOrder* order) { unlink_anywhere<BidSide>(exchange, order); }
void unlink_ask_order(Exchange& exchange, AskOrder* order) { unlink_anywhere<AskSide>(exchange, order); }

// Frees the orders, the levels and the fill history in memory; no stored row is deleted and no
// escrow released. Orders and levels point at each other, but neither is followed here, so one can
// be freed before the other. The emptied books keep their item types and can be filled again.
void clear_exchange_market(Exchange& exchange) {
    if (exchange.bid_orders) {
        exchange.bid_orders->table.for_each([](BidOrder& order) { delete &order; });
        // The table still holds pointers to the deleted orders and has to be replaced before any
        // lookup.
        exchange.bid_orders->table = {};
    }
    if (exchange.ask_orders) {
        exchange.ask_orders->table.for_each([](AskOrder& order) { delete &order; });
        exchange.ask_orders->table = {};
    }
    if (exchange.books) {
        for_each_orderbook(*exchange.books, [](OrderBook& book) {
            for (auto& [price, level] : book.bid_levels) delete level;
            for (auto& [price, level] : book.ask_levels) delete level;
            book.bid_levels.clear();
            book.ask_levels.clear();
            // The heaps hold the same level pointers as the maps just cleared, so they are emptied
            // along with them.
            book.bidbook.tree.clear();
            book.askbook.tree.clear();
            book.fillbook.clear();
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Restore and the frame flush's pass

namespace {

// Why a stored order cannot rest in the books, or null when it can: the tests of placing, so
// that a restored book holds only what a placement could have made.
template <class Side>
const char* refusal_of_stored(Exchange& exchange, const typename Side::OrderT& row, bool null_cell) {
    // Tested first, because the other fields of such a row cannot be relied on.
    if (null_cell) return "a stored value is NULL";
    if (row.price <= 0) return "its price is not above 0";
    if (row.volume <= 0) return "its volume is not above 0";
    if constexpr (Side::is_bid)
        if (!exchange_product_fits(row.price, row.volume)) return "its price x volume is beyond the Gold limit";
    OrderBook* book = get_orderbook_of_type(exchange, row.item_type);
    if (!book) return "its item has no order book";
    if (Side::table(exchange).find(row.id)) return "its id is already held";
    if (!level_has_room<Side>(*book, row.price, row.volume)) return "its price level would overflow";
    return nullptr;
}

template <class Side>
void restore_side(Exchange& exchange, const DbStoredRows<typename Side::OrderT>& read) {
    const char* side = Side::is_bid ? "bid" : "ask";
    for (size_t i = 0; i < read.rows.size(); ++i) {
        const typename Side::OrderT& row = read.rows[i];
        // A `null_cell` list shorter than the rows counts as "no NULL" for the rest, so it is
        // never read past its end.
        const char* refusal = refusal_of_stored<Side>(exchange, row, i < read.null_cell.size() && read.null_cell[i]);
        // The row is restored only if no reason was found. A null result then still produces a
        // warning, so a row is never dropped silently. A refused row does not stop the ones after
        // it.
        if (!refusal && !restore_order<Side>(exchange, row)) refusal = "the book refused it";
        if (refusal)
            log_warning(TOPIC_DATABASE, "Skipping stored % order % of exchange %: %.", side, u64(row.id),
                        u64(exchange.id), refusal);
    }
}

// The write of a `db_dirty` order: its volume when its row exists, else its whole row under its
// own id.
DbResult write_dirty_order(Exchange& exchange, BidOrder& order) {
    if (order.db_saved) return db_update_bid_order_volume(order.id, order.volume);
    DbCreateResult<bid_order_id> created =
        db_create_bid_order(order.owner_id, exchange.id, order.item_type, order.price, order.volume, order.id);
    // Only success and error are passed on; the id is dropped because the order already has the
    // one the row was written under.
    return {created.ok, std::move(created.error)};
}
DbResult write_dirty_order(Exchange& exchange, AskOrder& order) {
    if (order.db_saved) return db_update_ask_order_volume(order.id, order.volume);
    DbCreateResult<ask_order_id> created =
        db_create_ask_order(order.owner_id, exchange.id, order.item_type, order.price, order.volume, order.id);
    return {created.ok, std::move(created.error)};
}
DbResult delete_order_row(const BidOrder& order) { return db_delete_bid_order(order.id); }
DbResult delete_order_row(const AskOrder& order) { return db_delete_ask_order(order.id); }

// One side's orders in table order. A removed order whose row delete was not submitted stays in
// the table, so that the next flush tries again: a row left behind would come back at a restart
// without its escrow. Its DESTROY record goes when it is finally removed.
template <class Side>
void flush_side(Exchange& exchange, DbFlushStats& stats, s64& written) {
    using OrderT = typename Side::OrderT;
    // Removal waits until the walk is over, because erasing from the table inside its own for_each
    // would change what is being walked.
    std::vector<OrderT*> removed;
    Side::table(exchange).for_each([&](OrderT& order) {
        // Tested before `db_dirty`, so an order that is both changed and removed is only deleted,
        // without a pointless write.
        if (order.db_delete) {
            // An order that was never marked saved has no row to delete, so it is counted
            // separately and removed at once.
            if (order.db_saved) {
                if (!delete_order_row(order).ok) return;
                ++stats.deletes;
            } else {
                ++stats.never_submitted_deletes;
            }
            send_replication_destroy_order(order, exchange.pos, exchange.id);
            removed.push_back(&order);
            return;
        }
        if (!order.db_dirty) return;
        // On failure the order stays dirty and the next flush tries again. The flags change only
        // after success, and `db_saved` then switches later writes to volume updates.
        if (!write_dirty_order(exchange, order).ok) return;
        order.db_dirty = false;
        order.db_saved = true;
        ++written;
    });
    for (OrderT* order : removed) {
        // Filled and cancelled orders have normally left their level already. For any still
        // linked, this must happen before the delete, or its neighbours and level would keep a
        // pointer to freed memory.
        unlink_anywhere<Side>(exchange, order);
        Side::table(exchange).erase(order->id);
        delete order;
    }
}

}  // namespace

// Fills the books from the stored rows under one hold of the guard. The three reads are
// independent: a failed one is logged and the others still count. Orders already held are refused
// by id, but transactions are appended without such a test, so this belongs on an empty market.
void restore_exchange_market(Exchange& exchange) {
    auto lock = lock_exchange(exchange);
    DbStoredRows<BidOrder> bids = db_read_bid_orders(exchange.id);
    if (bids.ok)
        restore_side<BidSide>(exchange, bids);
    else
        log_error(TOPIC_DATABASE, "Failed to read bid orders for exchange %: %", u64(exchange.id), bids.error);
    DbStoredRows<AskOrder> asks = db_read_ask_orders(exchange.id);
    if (asks.ok)
        restore_side<AskSide>(exchange, asks);
    else
        log_error(TOPIC_DATABASE, "Failed to read ask orders for exchange %: %", u64(exchange.id), asks.error);
    DbStoredRows<Transaction> transactions = db_read_transactions(exchange.id);
    if (!transactions.ok) {
        log_error(TOPIC_DATABASE, "Failed to read transactions for exchange %: %", u64(exchange.id),
                  transactions.error);
        return;
    }
    for (size_t i = 0; i < transactions.rows.size(); ++i) {
        // Rows with a NULL value, or of an item without a book, are left out of the history.
        if (i < transactions.null_cell.size() && transactions.null_cell[i]) continue;
        Transaction transaction = transactions.rows[i];
        OrderBook* book = get_orderbook_of_type(exchange, transaction.item_type);
        if (!book) continue;
        transaction.object_type = type_of<Transaction>();
        // The row already exists, so the flags keep db_flush_exchange from writing it again.
        transaction.db_dirty = false;
        transaction.db_saved = true;
        book->fillbook.push_back(transaction);
    }
}

// Writes the pending changes of asks, bids and fills, in that order, holding the guard throughout
// so that no trade alters them midway. Filled and cancelled orders are freed here, so an order
// pointer kept across a flush may dangle.
void db_flush_exchange(Exchange& exchange, DbFlushStats& stats) {
    auto lock = lock_exchange(exchange);
    flush_side<AskSide>(exchange, stats, stats.asks);
    flush_side<BidSide>(exchange, stats, stats.bids);
    for_each_orderbook(*exchange.books, [&](OrderBook& book) {
        for (Transaction& transaction : book.fillbook) {
            if (!transaction.db_dirty) continue;
            DbCreateResult<transaction_id> created =
                db_create_transaction(transaction.price, transaction.volume, exchange.id, transaction.item_type,
                                      transaction.buyer_id, transaction.seller_id, transaction.id);
            // A transaction that could not be written stays dirty for the next flush, and the ones
            // after it are still tried.
            if (!created.ok) continue;
            transaction.db_dirty = false;
            transaction.db_saved = true;
            ++stats.transactions;
        }
    });
}

// Makes an order's insert happen again by clearing `db_saved`: the next flush then writes its
// whole row under the same id. It searches the exchanges of every chunk in storage, locking one at
// a time, and answers false when none holds the id, for example because the order was already
// flushed away.
bool exchange_requeue_order_insert(bool bid, u64 id) {
    bool found = false;
    tilemap.chunk_storage.for_each([&](Chunk& chunk) {
        // A return only ends this callback, so once the order is found the remaining chunks are
        // visited but skipped without locking.
        if (found) return;
        storage_array<Exchange>(chunk.blocks).for_each([&](Exchange& exchange) {
            if (found) return;
            auto lock = lock_exchange(exchange);
            // Generic over the order type, so bids and asks share it; null means this exchange
            // does not hold the id and the search goes on.
            auto requeue = [&](auto* order) {
                if (!order) return;
                found = true;
                // No row exists: a removed order then needs no delete, a live one a new insert.
                order->db_saved = false;
                if (!order->db_delete) order->db_dirty = true;
            };
            if (bid)
                requeue(get_bid_order(exchange, bid_order_id(id)));
            else
                requeue(get_ask_order(exchange, ask_order_id(id)));
        });
    });
    return found;
}
