// The exchange's commands in the world, with the outbox watched: what a refused order row gives
// back, that an order filled or cancelled in the same frame cannot be cancelled again, and the
// snapshot limit.
#include <gtest/gtest.h>

#include <vector>

#include "engine/context.h"
#include "game/commands.h"
#include "game/item/berry.h"
#include "game/player.h"
#include "tests/game/exchange/exchange_world.h"
#include "tests/support/log_capture.h"

namespace {

using namespace exchange_tests;

// The tests call the command handlers directly, as a chosen caller, and judge them by the hooks'
// records in watched, by captured log lines and by the free and reserved balances. Orders marked
// for deletion stay listed because no flush runs here, which is what lets a test cancel the same
// order twice.
constexpr u64 SELLER = 1;
constexpr u64 BUYER = 2;

struct Watched {
    std::vector<EXCHANGE_ACTION_RESULT> results;
    std::vector<size_t> ask_snapshots;  // the entries of each ASK_ORDERS_SNAPSHOT
};
// At namespace scope because the hooks capture nothing. It outlives each test, so SetUp must reset
// it.
Watched watched;

class ExchangeCommands : public ExchangeWorld {
public:
    void SetUp() override {
        ExchangeWorld::SetUp();
        watched = {};
        // Taken after the base SetUp, so this is the recording outbox; the hooks below are laid
        // over a copy of it.
        saved = installed_world_outbox();
        WorldOutbox outbox = saved;
        outbox.send_exchange_action_result = [](const Player*, world_tile, block_id, EXCHANGE_ACTION_RESULT result) {
            watched.results.push_back(result);
        };
        outbox.send_ask_orders_snapshot = [](const Player*, world_tile, block_id, std::span<const AskOrder> orders) {
            watched.ask_snapshots.push_back(orders.size());
        };
        install_world_outbox(outbox);
        // as() looks its caller up with get_player, so both players need a record before a command
        // runs.
        for (u64 id : {SELLER, BUYER}) {
            Player record;
            record.id = id;
            record.username = id == SELLER ? "seller" : "buyer";
            put_player(record);
        }
    }
    void TearDown() override {
        // Undone in reverse order: first the recording outbox returns, then the base class
        // restores the one from before it.
        install_world_outbox(saved);
        ExchangeWorld::TearDown();
    }
    // A command as the dispatcher runs it: the caller in the context.
    template <class F>
    void as(u64 caller, F command) {
        // Put back after the command so that later calls do not run under this caller's identity.
        Client_Context saved_client = context.network_client;
        context.network_client.id = caller;
        context.network_client.player = get_player(caller);
        command();
        context.network_client = saved_client;
    }
    WorldOutbox saved;
};

TEST_F(ExchangeCommands, ARefusedOrderRowGivesTheEscrowBack) {
    give(BUYER, type_of<Gold>(), 100);
    // Built on the installed outbox, so the hook that collects action results keeps working beside
    // the refusal.
    WorldOutbox refusing = installed_world_outbox();
    refusing.create_bid_order = [](player_id, block_id, Type, s64, s64, bid_order_id) {
        return DbCreateResult<bid_order_id>{false, 0, "refused"};
    };
    install_world_outbox(refusing);
    test_support::LogCapture log;
    as(BUYER, [] { handle_rpc_bid_order(BUYER, EXCHANGE_TILE, EXCHANGE_ID, index_of(type_of<Berry>()), 6, 5); });
    EXPECT_EQ(watched.results, std::vector<EXCHANGE_ACTION_RESULT>{EXCHANGE_ACTION_RESULT::PERSISTENCE_FAILED});
    EXPECT_TRUE(log.has("Failed to create bid order: refused"));
    // The bid reserves 6 * 5 = 30 Gold before its row is asked for; the refusal must return all
    // 30.
    EXPECT_EQ(free_of(BUYER, type_of<Gold>()), 100);
    EXPECT_EQ(reserved_of(BUYER, type_of<Gold>()), 0);
}

TEST_F(ExchangeCommands, AnOrderFilledOrCancelledThisFrameIsNotCancelledAgain) {
    give(SELLER, type_of<Berry>(), 10);
    give(BUYER, type_of<Gold>(), 100);
    // The two asks reserve 2 + 3 of the 10 Berry, leaving 5 free. The bid below takes the 2 at
    // price 5, so only the 3 at price 9 remain reserved.
    AskOrder* filled = ask(SELLER, type_of<Berry>(), 5, 2);
    AskOrder* resting = ask(SELLER, type_of<Berry>(), 9, 3);
    ASSERT_TRUE(filled && resting);
    ask_order_id filled_id = filled->id, resting_id = resting->id;
    ASSERT_TRUE(bid(BUYER, type_of<Berry>(), 5, 2));
    ASSERT_TRUE(filled->db_delete);
    // Both listed until the flush; the filled one's cancel gives nothing back.
    as(SELLER, [&] { handle_rpc_cancel_order(SELLER, EXCHANGE_TILE, EXCHANGE_ID, 1, u64(filled_id)); });
    EXPECT_EQ(reserved_of(SELLER, type_of<Berry>()), 3);
    // A wrongful refund of the filled order's 2 would show here as more than 5.
    EXPECT_EQ(free_of(SELLER, type_of<Berry>()), 5);
    // The buyer may not cancel the seller's order.
    test_support::LogCapture log;
    as(BUYER, [&] { handle_rpc_cancel_order(BUYER, EXCHANGE_TILE, EXCHANGE_ID, 1, u64(resting_id)); });
    EXPECT_TRUE(log.has(format("Player % tried to cancel ask order % they don't own.", BUYER, u64(resting_id))));
    EXPECT_EQ(reserved_of(SELLER, type_of<Berry>()), 3);
    // The owner's cancel, twice: the escrow comes back once.
    for (int i = 0; i < 2; ++i)
        as(SELLER, [&] { handle_rpc_cancel_order(SELLER, EXCHANGE_TILE, EXCHANGE_ID, 1, u64(resting_id)); });
    EXPECT_EQ(reserved_of(SELLER, type_of<Berry>()), 0);
    // 5 free plus the 3 returned once; a second refund would exceed 8.
    EXPECT_EQ(free_of(SELLER, type_of<Berry>()), 8);
    as(SELLER, [] { handle_rpc_get_ask_orders(SELLER, EXCHANGE_TILE, EXCHANGE_ID); });
    // The filled and the cancelled order are both still listed, hence 2 entries in the one
    // snapshot.
    EXPECT_EQ(watched.ask_snapshots, std::vector<size_t>{2});
}

TEST_F(ExchangeCommands, ASnapshotHoldsAtMost4096Entries) {
    give(SELLER, type_of<Berry>(), 5000);
    // Each ask reserves 1 Berry, so 4100 of the 5000 are used. With no bids nothing matches, and
    // all the asks rest at one price.
    for (int i = 0; i < 4100; ++i) ASSERT_TRUE(ask(SELLER, type_of<Berry>(), 5, 1));
    test_support::LogCapture log;
    as(SELLER, [] { handle_rpc_get_ask_orders(SELLER, EXCHANGE_TILE, EXCHANGE_ID); });
    // One snapshot, cut by 4 entries rather than split in two; the log line reports both sizes.
    EXPECT_EQ(watched.ask_snapshots, std::vector<size_t>{4096});
    EXPECT_TRUE(log.has(format("Exchange % snapshot holds 4100 entries; sending 4096.", EXCHANGE_ID))) << log.dump();
}

}  // namespace
