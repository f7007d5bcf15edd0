// Seeded random streams of bids, asks and cancels by several players (self-trades, cancels of
// others', filled and unknown ids, prices near the bound), with the in-memory part of the frame
// flush every so often (removed orders freed, consumed stacks taken out of the slots). After
// every command: Gold and item totals are unchanged, no live count is 0 or less, each player's
// escrow is what their orders owe, levels sum their orders, no book is crossed, the asset index
// answers what the slots do, and the fills are those of a plain sorted-vector book. The same
// seed twice gives the same results.
#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "game/id_counters.h"
#include "game/item/berry.h"
#include "tests/game/exchange/exchange_world.h"

namespace exchange_tests {
namespace {

using i128 = __int128;

// The plain book: each side one vector kept sorted by priority (best price, then age).
struct PlainOrder {
    u64 id;
    player_id owner;
    s64 price;
    s64 volume;
};
struct PlainFill {
    player_id buyer, seller;
    s64 price, volume;
    bool operator==(const PlainFill&) const = default;
};
struct PlainBook {
    std::vector<PlainOrder> bids;  // highest price first, then oldest
    std::vector<PlainOrder> asks;  // lowest price first, then oldest
    std::vector<PlainFill> fills;

    void place(bool is_bid, PlainOrder order) {
        std::vector<PlainOrder>& other = is_bid ? asks : bids;
        while (order.volume > 0 && !other.empty()) {
            PlainOrder& best = other.front();
            bool crosses = is_bid ? best.price <= order.price : best.price >= order.price;
            if (!crosses) break;
            s64 volume = std::min(order.volume, best.volume);
            s64 price = is_bid ? best.price : order.price;
            fills.push_back({is_bid ? order.owner : best.owner, is_bid ? best.owner : order.owner, price, volume});
            order.volume -= volume;
            best.volume -= volume;
            if (best.volume == 0) other.erase(other.begin());
        }
        if (order.volume == 0) return;
        std::vector<PlainOrder>& side = is_bid ? bids : asks;
        auto after = std::find_if(side.begin(), side.end(), [&](const PlainOrder& resting) {
            return is_bid ? resting.price < order.price : resting.price > order.price;
        });
        side.insert(after, order);
    }
    void cancel(bool is_bid, u64 id) {
        std::vector<PlainOrder>& side = is_bid ? bids : asks;
        side.erase(std::remove_if(side.begin(), side.end(), [&](const PlainOrder& o) { return o.id == id; }), side.end());
    }
};

constexpr s64 PLAYERS = 4;
const Type KINDS[] = {type_of<Log>(), type_of<Berry>()};

class Property : public ExchangeWorld {
protected:
    struct Totals {
        std::map<std::string, i128> by_class;
        bool operator==(const Totals&) const = default;
    };

    Totals totals() {
        Totals out;
        for (const ItemStack& stack : slot_stacks()) {
            if (has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
            EXPECT_GT(stack.count, 0);
            out.by_class[std::string(stack.item_type.name())] += stack.count;
        }
        return out;
    }

    // Escrow is what is owed: per player Gold for its bids, items for its asks.
    void check_escrow() {
        std::map<std::pair<u64, std::string>, i128> owed;
        exchange->bid_orders->table.for_each([&](const BidOrder& o) {
            if (!o.db_delete) owed[{u64(o.owner_id), "Gold"}] += i128(o.price) * o.volume;
        });
        exchange->ask_orders->table.for_each([&](const AskOrder& o) {
            if (!o.db_delete) owed[{u64(o.owner_id), std::string(o.item_type.name())}] += o.volume;
        });
        for (s64 p = 1; p <= PLAYERS; ++p) {
            ASSERT_EQ(i128(reserved_of(p, type_of<Gold>())), (owed[{u64(p), "Gold"}])) << "player " << p;
            for (Type kind : KINDS)
                ASSERT_EQ(i128(reserved_of(p, kind)), (owed[{u64(p), std::string(kind.name())}])) << "player " << p;
        }
    }

    template <class LevelT, class HeapT, class Map>
    void check_side(const HeapT& heap, const Map& levels, bool (*above)(const LevelT*, const LevelT*)) {
        ASSERT_EQ(heap.tree.size(), levels.size());
        for (u32 i = 0; i < heap.tree.size(); ++i) {
            const LevelT* level = heap.tree[i];
            ASSERT_EQ(level->heap_position, i);
            if (i > 0) {
                ASSERT_FALSE(above(level, heap.tree[heap_parent(i)]));
            }
            ASSERT_EQ(levels.at(level->price), level);
            ASSERT_TRUE(level->head && level->tail);
            s64 sum = 0;
            const auto* previous = decltype(level->head)(nullptr);
            for (auto* order = level->head; order; order = order->next) {
                ASSERT_EQ(order->limitlevel, level);
                ASSERT_EQ(order->previous, previous);
                ASSERT_FALSE(order->db_delete);
                ASSERT_GT(order->volume, 0);
                sum += order->volume;
                previous = order;
            }
            ASSERT_EQ(previous, level->tail);
            ASSERT_EQ(sum, level->volume);
        }
    }

    void check_books() {
        for (Type kind : KINDS) {
            OrderBook& b = book(kind);
            check_side<BidLimitLevel>(b.bidbook, b.bid_levels, bid_level_above);
            check_side<AskLimitLevel>(b.askbook, b.ask_levels, ask_level_above);
            BidOrder* best_bid = get_best_bid(b);
            AskOrder* best_ask = get_best_ask(b);
            if (best_bid && best_ask) {
                ASSERT_LT(best_bid->price, best_ask->price);
            }
        }
        exchange->bid_orders->table.for_each([](const BidOrder& o) { ASSERT_EQ(o.limitlevel == nullptr, o.db_delete); });
        exchange->ask_orders->table.for_each([](const AskOrder& o) { ASSERT_EQ(o.limitlevel == nullptr, o.db_delete); });
    }

    // What the frame flush does in memory: removed orders leave their tables and are freed,
    // consumed stacks leave the slots.
    void flush_in_memory() {
        std::vector<bid_order_id> bids;
        std::vector<ask_order_id> asks;
        exchange->bid_orders->table.for_each([&](const BidOrder& o) {
            if (o.db_delete) bids.push_back(o.id);
        });
        exchange->ask_orders->table.for_each([&](const AskOrder& o) {
            if (o.db_delete) asks.push_back(o.id);
        });
        for (bid_order_id id : bids) delete exchange->bid_orders->table.erase(id);
        for (ask_order_id id : asks) delete exchange->ask_orders->table.erase(id);
        std::vector<item_id> consumed;
        for (const ItemStack& stack : slot_stacks())
            if (has_flag(stack.state, ITEM_STATE::DESTROYED)) consumed.push_back(stack.id);
        for (item_id id : consumed) ASSERT_TRUE(remove_item_from_owner(id));
    }

    // One stream; its outcome as text (fills, balances, resting orders) for the replay check.
    std::string run_stream(u32 seed, s64 commands) {
        std::mt19937_64 random(seed);
        auto pick = [&](s64 lo, s64 hi) { return lo + s64(random() % u64(hi - lo + 1)); };
        for (s64 p = 1; p <= PLAYERS; ++p) {
            give(p, type_of<Gold>(), 5000);
            for (Type kind : KINDS) give(p, kind, 300);
        }
        // One player can afford prices near the bound.
        give(PLAYERS, type_of<Gold>(), EXCHANGE_AMOUNT_MAX);
        give(PLAYERS, type_of<Gold>(), EXCHANGE_AMOUNT_MAX / 2);
        const Totals start = totals();
        std::map<std::string, PlainBook> plain;
        std::vector<std::pair<bool, u64>> known;  // every id placed, filled and cancelled ones included
        for (s64 i = 0; i < commands; ++i) {
            const player_id player = pick(1, PLAYERS);
            const Type kind = KINDS[pick(0, 1)];
            const s64 roll = pick(0, 99);
            if (roll < 70) {
                const bool is_bid = roll < 35;
                s64 volume = pick(1, 12);
                s64 price = pick(1, 30);
                if (pick(0, 39) == 0) {
                    volume = pick(1, 2);
                    price = EXCHANGE_AMOUNT_MAX / volume - pick(0, 3);
                }
                if (is_bid) {
                    if (BidOrder* order = bid(player, kind, price, volume)) {
                        known.push_back({true, u64(order->id)});
                        plain[std::string(kind.name())].place(true, {u64(order->id), player, price, volume});
                    }
                } else if (AskOrder* order = ask(player, kind, price, volume)) {
                    known.push_back({false, u64(order->id)});
                    plain[std::string(kind.name())].place(false, {u64(order->id), player, price, volume});
                }
            } else if (roll < 95 && !known.empty()) {
                // A cancel as the command makes it: only the caller's own, live order.
                auto [is_bid, id] = known[size_t(pick(0, s64(known.size()) - 1))];
                if (pick(0, 9) == 0) id += 1000000;  // unknown
                if (is_bid) {
                    BidOrder* order = get_bid_order(*exchange, id);
                    if (order && !order->db_delete && order->owner_id == player) {
                        plain[std::string(order->item_type.name())].cancel(true, id);
                        EXPECT_TRUE(cancel_bid_order(*exchange, order));
                    }
                } else {
                    AskOrder* order = get_ask_order(*exchange, id);
                    if (order && !order->db_delete && order->owner_id == player) {
                        plain[std::string(order->item_type.name())].cancel(false, id);
                        EXPECT_TRUE(cancel_ask_order(*exchange, order));
                    }
                }
            } else {
                flush_in_memory();
            }
            EXPECT_EQ(totals(), start) << "command " << i;
            check_escrow();
            check_books();
            EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange)) << "command " << i;
            if (HasFatalFailure() || HasNonfatalFailure()) return {};
        }
        std::ostringstream outcome;
        for (Type kind : KINDS) {
            std::vector<PlainFill> fills;
            for (const Transaction& t : book(kind).fillbook) {
                fills.push_back({t.buyer_id, t.seller_id, t.price, t.volume});
                outcome << u64(t.id) << ':' << u64(t.buyer_id) << ':' << u64(t.seller_id) << ':' << t.price << 'x'
                        << t.volume << ' ';
            }
            EXPECT_EQ(fills, plain[std::string(kind.name())].fills) << kind.name();
            EXPECT_FALSE(fills.empty());
        }
        for (s64 p = 1; p <= PLAYERS; ++p)
            for (Type kind : {type_of<Gold>(), KINDS[0], KINDS[1]})
                outcome << free_of(p, kind) << '/' << reserved_of(p, kind) << ' ';
        exchange->bid_orders->table.for_each([&](const BidOrder& o) { outcome << 'b' << u64(o.id) << ':' << o.volume; });
        exchange->ask_orders->table.for_each([&](const AskOrder& o) { outcome << 'a' << u64(o.id) << ':' << o.volume; });
        return outcome.str();
    }
};

TEST_F(Property, RandomStreamsKeepTheInvariants) {
    for (u32 seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(seed);
        // The order and fill counters survive a world reset; both runs start them alike.
        auto fresh_world = [this] {
            test_support::reset_test_world();
            SetUp();
            next_ask_order_id.store(1);
            next_bid_order_id.store(1);
            next_transaction_id.store(1);
        };
        fresh_world();
        const std::string first = run_stream(seed, 3000);
        ASSERT_FALSE(first.empty());
        fresh_world();
        EXPECT_EQ(run_stream(seed, 3000), first);
    }
}

}  // namespace
}  // namespace exchange_tests
