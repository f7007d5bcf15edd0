// The world of the exchange tests: the haul tests' two groups, players and unit, one exchange
// (id 100 at tile (5, 5) of group 1), assets given to players in its slots, orders placed as the
// commands place them (escrow, then the order, then the match), and a recorder of what the
// exchange sends and which rows it creates.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "game/block/exchange.h"
#include "game/block/exchange_assets.h"
#include "game/outbox.h"
#include "game/item/gold.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "tests/game/behaviour/haul_world.h"

namespace exchange_tests {

using test_support::LogCapture;

// What the exchange sent, in order, as short texts ("snapshot 1", "init_bid 3 to 7", ...).
struct Sent {
    std::mutex mutex;
    std::vector<std::string> events;
    bool refuse_transactions = false;
};
inline Sent sent;

inline void record(std::string event) {
    std::lock_guard lock(sent.mutex);
    sent.events.push_back(std::move(event));
}

// The installed outbox with the exchange's rows as a server without a database makes them (ids
// from the world's counters) and its records and snapshots recorded.
inline WorldOutbox recording_outbox() {
    WorldOutbox hooks = installed_world_outbox();
    const WorldOutbox defaults = world_outbox_defaults();
    hooks.create_bid_order = defaults.create_bid_order;
    hooks.create_ask_order = defaults.create_ask_order;
    hooks.create_transaction = [](s64 price, s64 volume, block_id exchange, Type item, player_id buyer,
                                  player_id seller, transaction_id id) -> DbCreateResult<transaction_id> {
        if (sent.refuse_transactions) return {false, 0, "refused"};
        return world_outbox_defaults().create_transaction(price, volume, exchange, item, buyer, seller, id);
    };
    hooks.send_init_bid_order = [](world_tile, block_id, const BidOrder& order, player_id to) {
        record("init_bid " + std::to_string(u64(order.id)) + " to " + std::to_string(u64(to)));
    };
    hooks.send_init_ask_order = [](world_tile, block_id, const AskOrder& order, player_id to) {
        record("init_ask " + std::to_string(u64(order.id)) + " to " + std::to_string(u64(to)));
    };
    hooks.send_update_order = [](world_tile, block_id, const Order& order, u64 id, player_id to) {
        record("update " + std::to_string(id) + " volume " + std::to_string(order.volume) + " to " +
               std::to_string(u64(to)));
    };
    hooks.send_init_transaction = [](world_tile, block_id, const Transaction& fill, player_id to) {
        record("fill " + std::to_string(fill.price) + "x" + std::to_string(fill.volume) + " to " +
               std::to_string(u64(to)));
    };
    hooks.send_exchange_items_snapshot = [](Exchange&, player_id player) { record("snapshot " + std::to_string(u64(player))); };
    return hooks;
}

inline constexpr world_tile EXCHANGE_TILE{5, 5};
inline constexpr u64 EXCHANGE_ID = 100;

inline u8 index_of(Type item_type) { return item_type_to_index(item_type); }

// The helpers are public so that tables of cases outside the fixture can use them.
class ExchangeWorld : public behaviour_tests::HaulWorld {
public:
    using BehaviourWorld::west;

    void SetUp() override {
        HaulWorld::SetUp();
        set_item_pool_whole_validation(false);  // the streams hold thousands of stacks
        exchange = test_support::add_test_block<Exchange>(west, EXCHANGE_ID, EXCHANGE_TILE, 1);
        saved_outbox = installed_world_outbox();
        install_world_outbox(recording_outbox());
        clear_sent();
    }
    void TearDown() override {
        install_world_outbox(saved_outbox);
        set_exchange_clock(nullptr);
        HaulWorld::TearDown();
    }

    static void clear_sent() {
        std::lock_guard lock(sent.mutex);
        sent.events.clear();
        sent.refuse_transactions = false;
    }
    static std::vector<std::string> sent_events() {
        std::lock_guard lock(sent.mutex);
        return sent.events;
    }

    // A free stack of the player in the exchange's slots.
    item_id give(player_id player, Type item_type, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
        ItemStack stack = create_item_stack(item_type, count, 0, player);
        stack.state = state;
        ItemSpawnResult attached = attach_item_to_owner(make_exchange_owner(EXCHANGE_ID), stack, EXCHANGE_TILE, false);
        EXPECT_TRUE(attached.ok);
        return attached.id;
    }
    s64 free_of(player_id player, Type item_type) const {
        return exchange_asset_amount(exchange, player, item_type, false);
    }
    s64 reserved_of(player_id player, Type item_type) const {
        return exchange_asset_amount(exchange, player, item_type, true);
    }

    // As the commands place an order: the escrow, the order (the escrow given back when it is
    // refused), the match. Null when the escrow or the order was refused.
    BidOrder* bid(player_id player, Type item_type, s64 price, s64 volume) {
        if (!exchange_product_fits(price, volume)) return nullptr;
        if (!reserve_exchange_asset(exchange, player, type_of<Gold>(), price * volume)) return nullptr;
        BidOrder* order = add_and_insert_bid(*exchange, index_of(item_type), player, price, volume);
        if (!order) {
            (void)release_exchange_asset(exchange, player, type_of<Gold>(), price * volume);
            return nullptr;
        }
        match_and_update(*exchange, order);
        return order;
    }
    AskOrder* ask(player_id player, Type item_type, s64 price, s64 volume) {
        if (!reserve_exchange_asset(exchange, player, item_type, volume)) return nullptr;
        AskOrder* order = add_and_insert_ask(*exchange, index_of(item_type), player, price, volume);
        if (!order) {
            (void)release_exchange_asset(exchange, player, item_type, volume);
            return nullptr;
        }
        match_and_update(*exchange, order);
        return order;
    }

    OrderBook& book(Type item_type) { return *get_orderbook_of_type(*exchange, item_type); }

    // The stacks of the exchange's slots, in slot order (DESTROYED ones included).
    std::vector<ItemStack> slot_stacks() {
        std::lock_guard lock(item_pools_mutex);
        std::vector<ItemStack> out;
        for (const ItemSlot& slot : exchange->item_slots.slots)
            if (const ItemStack* stack = slot_get_stack(&slot)) out.push_back(*stack);
        return out;
    }

    Exchange* exchange = nullptr;
    WorldOutbox saved_outbox = world_outbox_defaults();
};

}  // namespace exchange_tests
