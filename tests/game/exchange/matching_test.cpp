// Placing, matching and cancelling: the fills, the balances that follow and the records sent.
#include <algorithm>

#include "game/item/berry.h"
#include "tests/game/exchange/exchange_world.h"

namespace exchange_tests {
namespace {

// Places orders through the fixture's bid and ask, which reserve the escrow, insert the order and
// match it, then compares fills, balances, price levels and sent records. The central rules are
// that a fill is made at the ask's price and that within one price the older order goes first.
// Orders that are done leave their level at once but stay in the order table, so the tests can
// still read them through their pointers.
constexpr player_id BUYER = 1;
constexpr player_id SELLER = 2;

struct Placed {
    bool is_bid;
    player_id player;
    s64 price;
    s64 volume;
};
// The parts of a Transaction that a case can predict; the defaulted equality lets whole vectors be
// compared.
struct Fill {
    s64 price;
    s64 volume;
    player_id buyer;
    player_id seller;
    bool operator==(const Fill&) const = default;
};
// Only the listed pairs are checked; a case leaves out balances it does not care about.
struct Balance {
    player_id player;
    Type item_type;
    s64 free;
    s64 reserved;
};

// Each case starts with players 1 to 3 holding 100 Gold and 100 Log, which is where the 100s in
// the expected balances come from.
struct MatchCase {
    const char* name;
    std::vector<Placed> orders;  // placed in this order, one at a time
    std::vector<Fill> fills;
    std::vector<Balance> balances;
    std::vector<s64> resting_asks;  // volumes of the ask levels, best first
    std::vector<s64> resting_bids;
};

class Matching : public ExchangeWorld {};

TEST_F(Matching, FillsAndBalancesFollowPriceThenAge) {
    // First case: the bid reserves 10 * 5 = 50 Gold and pays 3 * 8 + 2 * 9 = 42, so 8 come back
    // and 58 are free. The seller put 3 + 4 = 7 Log in escrow and sold 5, so 93 are free and 2
    // reserved. Third case: the bid for 3 takes the seller's 2, then 1 of player 3's, and the
    // level keeps 1 + 5 = 6.
    const MatchCase cases[] = {
        {"a bid crosses two ask levels and pays the asks' prices",
         {{false, SELLER, 8, 3}, {false, SELLER, 9, 4}, {true, BUYER, 10, 5}},
         {{8, 3, BUYER, SELLER}, {9, 2, BUYER, SELLER}},
         {{BUYER, type_of<Gold>(), 100 - 50 + 8, 0},
          {BUYER, type_of<Log>(), 105, 0},
          {SELLER, type_of<Gold>(), 100 + 24 + 18, 0},
          {SELLER, type_of<Log>(), 100 - 7, 2}},
         {2},
         {}},
        {"an ask fills at its own price under a higher bid",
         {{true, BUYER, 7, 2}, {false, SELLER, 5, 2}},
         {{5, 2, BUYER, SELLER}},
         {{BUYER, type_of<Gold>(), 100 - 14 + 4, 0}, {SELLER, type_of<Gold>(), 110, 0}, {BUYER, type_of<Log>(), 102, 0}},
         {},
         {}},
        {"within a price the older ask fills first; a third joins the level's tail",
         {{false, SELLER, 6, 2}, {false, 3, 6, 2}, {false, SELLER, 6, 5}, {true, BUYER, 6, 3}},
         {{6, 2, BUYER, SELLER}, {6, 1, BUYER, 3}},
         {{3, type_of<Gold>(), 106, 0}, {3, type_of<Log>(), 98, 1}, {SELLER, type_of<Log>(), 93, 5}},
         {6},
         {}},
        {"a bid at the best ask fills; one below rests",
         {{false, SELLER, 5, 1}, {true, BUYER, 5, 1}, {false, SELLER, 5, 1}, {true, BUYER, 4, 1}},
         {{5, 1, BUYER, SELLER}},
         {{BUYER, type_of<Gold>(), 100 - 5 - 4, 4}},
         {1},
         {1}},
        {"a player's bid meets their own ask",
         {{false, BUYER, 3, 2}, {true, BUYER, 4, 2}},
         {{3, 2, BUYER, BUYER}},
         {{BUYER, type_of<Gold>(), 100, 0}, {BUYER, type_of<Log>(), 100, 0}},
         {},
         {}},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one test body, so the world is reset and SetUp called by hand; otherwise
        // stacks and orders of the previous case would remain.
        test_support::reset_test_world();
        SetUp();
        for (player_id player : {player_id(1), player_id(2), player_id(3)}) {
            give(player, type_of<Gold>(), 100);
            give(player, type_of<Log>(), 100);
        }
        for (const Placed& order : c.orders) {
            // A fully filled order still returns a pointer, so null means only that the escrow or
            // the order was refused.
            bool placed = order.is_bid ? bid(order.player, type_of<Log>(), order.price, order.volume) != nullptr
                                       : ask(order.player, type_of<Log>(), order.price, order.volume) != nullptr;
            ASSERT_TRUE(placed);
        }
        std::vector<Fill> fills;
        for (const Transaction& t : book(type_of<Log>()).fillbook) fills.push_back({t.price, t.volume, t.buyer_id, t.seller_id});
        EXPECT_EQ(fills, c.fills);
        for (const Balance& b : c.balances) {
            EXPECT_EQ(free_of(b.player, b.item_type), b.free) << "player " << u64(b.player) << " " << b.item_type.name();
            EXPECT_EQ(reserved_of(b.player, b.item_type), b.reserved)
                << "player " << u64(b.player) << " " << b.item_type.name();
        }
        std::vector<s64> asks, bids;
        // The tree is read in heap order, which is sure to be sorted only at its top. No case here
        // leaves more than one level on a side.
        for (AskLimitLevel* level : book(type_of<Log>()).askbook.tree) asks.push_back(level->volume);
        for (BidLimitLevel* level : book(type_of<Log>()).bidbook.tree) bids.push_back(level->volume);
        EXPECT_EQ(asks, c.resting_asks);
        EXPECT_EQ(bids, c.resting_bids);
        EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange));
    }
}

TEST_F(Matching, RecordsGoToSubscribersInOrder) {
    give(BUYER, type_of<Gold>(), 100);
    give(SELLER, type_of<Log>(), 10);
    // The subscribers are not the trading players, which tells order records (to 7 and 8) from
    // balance snapshots (to 1 and 2).
    exchange->update_subscriptions = {7, 8};
    AskOrder* cheap = ask(SELLER, type_of<Log>(), 8, 3);
    AskOrder* dear = ask(SELLER, type_of<Log>(), 9, 4);
    ASSERT_TRUE(cheap && dear);
    // Drops the snapshots and announcements of the two asks, so the list below starts with the
    // bid's reservation.
    clear_sent();
    BidOrder* incoming = bid(BUYER, type_of<Log>(), 10, 5);
    ASSERT_NE(incoming, nullptr);
    const std::string dear_id = std::to_string(u64(dear->id));
    // Each fill sends the snapshots of buyer and seller first, then the fill to each subscriber.
    // The partly filled ask (4 - 2 = 2) is reported once, after the last fill.
    EXPECT_EQ(sent_events(), (std::vector<std::string>{
                                 "snapshot 1",  // the reservation
                                 "snapshot 1", "snapshot 2", "fill 8x3 to 7", "fill 8x3 to 8",
                                 "snapshot 1", "snapshot 2", "fill 9x2 to 7", "fill 9x2 to 8",
                                 "update " + dear_id + " volume 2 to 7", "update " + dear_id + " volume 2 to 8",
                             }));
    // The filled bid is marked for the flush and never announced; the filled ask too.
    EXPECT_TRUE(incoming->db_delete);
    EXPECT_TRUE(cheap->db_delete);
    EXPECT_FALSE(dear->db_delete);
    // Its volume changed but it still rests, so its row is marked for rewriting, not for deletion.
    EXPECT_TRUE(dear->db_dirty);
    EXPECT_EQ(incoming->limitlevel, nullptr);
    // The emptied level leaves the price index at once and does not wait for the flush.
    EXPECT_EQ(book(type_of<Log>()).ask_levels.count(8), 0u);
    // Both stay in the tables until the flush.
    EXPECT_EQ(get_bid_order(*exchange, incoming->id), incoming);
    EXPECT_EQ(get_ask_order(*exchange, cheap->id), cheap);

    // Without Gold a bid is refused at the escrow and nothing is sent.
    clear_sent();
    EXPECT_EQ(bid(3, type_of<Log>(), 1, 1), nullptr);
    EXPECT_TRUE(sent_events().empty());
    // A self-trade sends one snapshot per fill; a resting order is announced to each subscriber.
    BidOrder* own = bid(SELLER, type_of<Log>(), 9, 1);
    ASSERT_NE(own, nullptr);
    // The seller can pay because the fills above earned 24 + 18 = 42 Gold. The first snapshot is
    // the reservation, the second the fill, and the ask drops from 2 to 1.
    EXPECT_EQ(sent_events(), (std::vector<std::string>{"snapshot 2", "snapshot 2", "fill 9x1 to 7", "fill 9x1 to 8",
                                                       "update " + dear_id + " volume 1 to 7",
                                                       "update " + dear_id + " volume 1 to 8"}));
    clear_sent();
    BidOrder* rests = bid(SELLER, type_of<Log>(), 2, 1);
    ASSERT_NE(rests, nullptr);
    const std::string rests_id = std::to_string(u64(rests->id));
    EXPECT_EQ(sent_events(),
              (std::vector<std::string>{"snapshot 2", "init_bid " + rests_id + " to 7", "init_bid " + rests_id + " to 8"}));

    // Without subscribers only the snapshots leave.
    exchange->update_subscriptions.clear();
    clear_sent();
    // The buyer still has 100 - 42 = 58 Gold and takes the last 1 of the ask at 9: one snapshot
    // for the reservation, then one for each side.
    ASSERT_NE(bid(BUYER, type_of<Log>(), 9, 1), nullptr);
    EXPECT_EQ(sent_events(), (std::vector<std::string>{"snapshot 1", "snapshot 1", "snapshot 2"}));
}

TEST_F(Matching, OrdersAreStampedByTheInstalledClock) {
    // The clock is global to the exchange code; the fixture's TearDown sets it back to null.
    set_exchange_clock([] { return timestamp_from_unix(0, 1); });
    give(SELLER, type_of<Log>(), 5);
    AskOrder* order = ask(SELLER, type_of<Log>(), 3, 1);
    ASSERT_NE(order, nullptr);
    // 14182941 s and 1 ns after the epoch, in femtoseconds.
    const __int128 expected = __int128(14182941) * 1000000000000000LL + 1000000;
    // 14182941 * 10^15 is about 1.4 * 10^22, beyond 64 bits, so the stamp is split: the cast keeps
    // the low 64 bits and the shift gives the rest.
    EXPECT_EQ(order->time.low, u64(expected));
    EXPECT_EQ(order->time.high, s64(expected >> 64));
    // A date far enough out needs the high half.
    Timestamp far = timestamp_from_unix(20000, 0);
    // 20000 seconds more carry the high half from 768 to 769.
    EXPECT_EQ(far.high, 769);
    EXPECT_EQ(far.low, u64(__int128(20000 + 14182941) * 1000000000000000LL));
}

TEST_F(Matching, CancelGivesTheEscrowBackOnceAndUnlinksAnywhere) {
    give(BUYER, type_of<Gold>(), 100);
    BidOrder* first = bid(BUYER, type_of<Log>(), 5, 2);
    BidOrder* middle = bid(BUYER, type_of<Log>(), 5, 3);
    BidOrder* last = bid(BUYER, type_of<Log>(), 5, 4);
    BidOrder* other = bid(BUYER, type_of<Log>(), 4, 1);
    ASSERT_TRUE(first && middle && last && other);
    // 5 * 2 + 5 * 3 + 5 * 4 + 4 * 1 = 49: a resting bid holds price times volume in Gold.
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 49);
    // The pointer is valid only while the level holds an order, so after the last cancel at this
    // price the test looks the level up by price instead.
    BidLimitLevel* level = book(type_of<Log>()).bid_levels.at(5);
    EXPECT_EQ(level->volume, 9);

    ASSERT_TRUE(cancel_bid_order(*exchange, middle));
    EXPECT_EQ(level->volume, 6);
    // Removing the middle order must join its neighbours in both directions and leave the head
    // alone.
    EXPECT_EQ(level->head, first);
    EXPECT_EQ(first->next, last);
    EXPECT_EQ(last->previous, first);
    // 49 less the middle order's 5 * 3 = 15.
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 34);
    EXPECT_TRUE(middle->db_delete);
    // A second cancel refunds nothing.
    EXPECT_FALSE(cancel_bid_order(*exchange, middle));
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 34);

    // The level's tail, then its head: the emptied level leaves its heap from wherever it sits
    // (here below the top once a better level exists).
    ASSERT_NE(bid(BUYER, type_of<Log>(), 6, 1), nullptr);
    ASSERT_TRUE(cancel_bid_order(*exchange, last));
    EXPECT_EQ(level->tail, first);
    ASSERT_TRUE(cancel_bid_order(*exchange, first));
    EXPECT_EQ(book(type_of<Log>()).bid_levels.count(5), 0u);
    std::vector<s64> prices;
    for (BidLimitLevel* l : book(type_of<Log>()).bidbook.tree) prices.push_back(l->price);
    // With two levels the heap order is fixed: the better price on top, then the other.
    EXPECT_EQ(prices, (std::vector<s64>{6, 4}));
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 6 + 4);
    // 49 + 6 were reserved in all; cancelling 15, 20 and 10 leaves 10, so 90 of the 100 are free.
    EXPECT_EQ(free_of(BUYER, type_of<Gold>()), 90);
}

TEST_F(Matching, AFailedSettlementStopsTheMatchAndLeavesEverythingSettledAsItWas) {
    give(BUYER, type_of<Gold>(), 100);
    give(SELLER, type_of<Log>(), 10);
    AskOrder* resting = ask(SELLER, type_of<Log>(), 4, 2);
    ASSERT_NE(resting, nullptr);
    // The seller's escrow is gone (as after a lost write): the fill cannot be settled.
    ASSERT_TRUE(consume_reserved_exchange_asset(exchange, SELLER, type_of<Log>(), 2));
    LogCapture log;
    clear_sent();
    // With a subscriber present, a creation record would show up in the events, so its absence
    // below means something.
    exchange->update_subscriptions = {7};
    BidOrder* incoming = bid(BUYER, type_of<Log>(), 5, 2);
    ASSERT_NE(incoming, nullptr);
    EXPECT_TRUE(log.has("Exchange settlement failed exchange=100 bid=" + std::to_string(u64(incoming->id)) +
                             " ask=" + std::to_string(u64(resting->id))));
    EXPECT_EQ(sent_events(), (std::vector<std::string>{"snapshot 1"}));  // no creation record
    EXPECT_TRUE(book(type_of<Log>()).fillbook.empty());
    // The bid's 5 * 2 = 10 Gold stay in escrow: a failed settlement neither spends nor returns
    // them, and the order remains for its owner to cancel.
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 10);
    // The book is crossed now; the next cancel still unlinks from wherever the orders sit.
    ASSERT_TRUE(cancel_ask_order(*exchange, resting));
    // This returns the 10 Gold. The ask's cancel above succeeds too, although its Log escrow was
    // already consumed.
    ASSERT_TRUE(cancel_bid_order(*exchange, incoming));
    EXPECT_TRUE(book(type_of<Log>()).askbook.tree.empty());
    EXPECT_TRUE(book(type_of<Log>()).bidbook.tree.empty());
    EXPECT_EQ(free_of(BUYER, type_of<Gold>()), 100);
}

TEST_F(Matching, ARefusedTransactionRowLeavesTheFillSettled) {
    give(BUYER, type_of<Gold>(), 100);
    give(SELLER, type_of<Log>(), 10);
    ASSERT_NE(ask(SELLER, type_of<Log>(), 4, 2), nullptr);
    // Read by the recording outbox when a fill asks for its row. clear_sent resets it, so it must
    // be set after any such call.
    sent.refuse_transactions = true;
    LogCapture log;
    ASSERT_NE(bid(BUYER, type_of<Log>(), 4, 2), nullptr);
    EXPECT_TRUE(log.has("Failed to create database transaction: refused"));
    EXPECT_TRUE(book(type_of<Log>()).fillbook.empty());
    // Goods and money have changed hands, 2 * 4 = 8 Gold for 2 Log, before the row is asked for;
    // only the entry in the fillbook is missing.
    EXPECT_EQ(free_of(SELLER, type_of<Gold>()), 8);
    EXPECT_EQ(free_of(BUYER, type_of<Log>()), 2);
}

TEST_F(Matching, RestoredRowsRestInTheirLevelsUnmatchedAndRefusedRowsChangeNothing) {
    // Builds an order as read from storage, with its id already given, unlike the orders that
    // bid() creates.
    auto bid_row = [](u64 id, s64 price, s64 volume, Type item = type_of<Log>()) {
        BidOrder row;
        row.id = id;
        row.owner_id = BUYER;
        row.item_type = item;
        row.price = price;
        row.volume = volume;
        return row;
    };
    AskOrder ask_row;
    ask_row.id = 7;
    ask_row.owner_id = SELLER;
    ask_row.item_type = type_of<Log>();
    ask_row.price = 3;
    ask_row.volume = 2;
    clear_sent();
    // Crossed on purpose: a restore matches nothing.
    ASSERT_NE(add_bid(*exchange, bid_row(5, 4, 1)), nullptr);
    ASSERT_NE(add_bid(*exchange, bid_row(6, 4, 2)), nullptr);
    AskOrder* ask_back = add_ask(*exchange, ask_row);
    ASSERT_NE(ask_back, nullptr);
    // A restored row is known to the database and unchanged, so it must not be marked for writing.
    EXPECT_TRUE(ask_back->db_saved);
    EXPECT_FALSE(ask_back->db_dirty);
    struct Refused {
        const char* why;
        BidOrder row;
    };
    // Each row breaks a single rule. In the last, neither factor exceeds the bound but the product
    // does: with a bound of 10 the price would be 6, and 6 * 2 = 12.
    const Refused refused[] = {
        {"id already held", bid_row(5, 9, 9)},
        {"no book", bid_row(8, 4, 1, type_of<Gold>())},
        {"price 0", bid_row(9, 0, 1)},
        {"volume 0", bid_row(10, 4, 0)},
        {"over the bound", bid_row(11, EXCHANGE_AMOUNT_MAX / 2 + 1, 2)},
    };
    for (const Refused& r : refused) EXPECT_EQ(add_bid(*exchange, r.row), nullptr) << r.why;
    // Still the first row's volume; the refused duplicate carried 9.
    EXPECT_EQ(get_bid_order(*exchange, 5)->volume, 1);
    BidLimitLevel* level = book(type_of<Log>()).bid_levels.at(4);
    EXPECT_EQ(level->volume, 3);
    EXPECT_EQ(level->head->id, 5u);  // age as read
    EXPECT_EQ(level->tail->id, 6u);
    // The best bid of 4 is above the ask of 3, yet no fill was made.
    EXPECT_TRUE(book(type_of<Log>()).fillbook.empty());
    EXPECT_TRUE(sent_events().empty());
    // Only ids 5 and 6: a refused row must not leave an entry in the table.
    EXPECT_EQ(exchange->bid_orders->table.size(), 2u);
}

TEST_F(Matching, BooksAndLookups) {
    struct Row {
        u8 index;
        Type book;
    };
    // An empty Type marks an index for which no book is expected.
    const Row rows[] = {{1, type_of<Berry>()}, {5, type_of<Log>()}, {0, Type{}}, {2, Type{}}, {6, Type{}}, {10, Type{}}};
    for (const Row& row : rows) {
        OrderBook* found = get_orderbook(*exchange, row.index);
        if (!row.book) {
            EXPECT_EQ(found, nullptr) << int(row.index);
            continue;
        }
        // Stops here on null, since the next line reads through the pointer.
        ASSERT_NE(found, nullptr) << int(row.index);
        EXPECT_EQ(found->item_type, row.book);
    }
    EXPECT_TRUE(exchange_item_is_tradeable(type_of<Berry>()));
    // Gold is what bids pay with, so it has no book of its own; the restore test relies on this
    // for its refused Gold row.
    EXPECT_FALSE(exchange_item_is_tradeable(type_of<Gold>()));
    EXPECT_FALSE(exchange_item_is_tradeable(type_of<Empty>()));
    // An empty book and an unknown id both answer with null, so callers must test the result.
    EXPECT_EQ(get_best_bid(book(type_of<Log>())), nullptr);
    EXPECT_EQ(get_bid_order(*exchange, 12345), nullptr);
}

}  // namespace
}  // namespace exchange_tests
