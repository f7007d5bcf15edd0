// The asset operations: splits, whole stacks, the refusals, the snapshots, overflow, and the
// all-or-nothing rule when a stack write is refused.
#include "game/outbox.h"
#include "tests/game/exchange/exchange_world.h"

namespace exchange_tests {
namespace {

constexpr player_id P = 1;

// The part of a stack the cases compare. The defaulted equality lets whole vectors be compared, so
// the number and order of the stacks count too.
struct StackView {
    s64 count;
    ITEM_STATE state;
    bool operator==(const StackView&) const = default;
};

class Assets : public ExchangeWorld {
protected:
    // Keeps slot order and leaves nothing out: a stack that was consumed still appears, with its
    // destroyed state.
    std::vector<StackView> stacks_of(player_id player) {
        std::vector<StackView> out;
        for (const ItemStack& stack : slot_stacks())
            if (stack.owner_id == player) out.push_back({stack.count, stack.state});
        return out;
    }
    // Counts only the events that read exactly "snapshot 1", so one sent for another player would
    // not be counted.
    s64 snapshots() {
        s64 n = 0;
        for (const std::string& e : sent_events()) n += e == "snapshot 1";
        return n;
    }
};

enum class Op { RESERVE, RELEASE, CONSUME, CREDIT };

struct AssetCase {
    const char* name;
    std::vector<StackView> before;  // the player's Gold stacks in slot order
    Op op;
    s64 amount;
    bool ok;
    std::vector<StackView> after;
    // One for a reserve or release that succeeds, none for a refusal, and none for a consume or
    // credit even when it succeeds.
    s64 snapshots;
};

constexpr ITEM_STATE FREE = ITEM_STATE::NONE;
constexpr ITEM_STATE RES = ITEM_STATE::RESERVED;
// A consumed stack keeps its reserved flag beside the destroyed one and stays visible in the
// slots.
constexpr ITEM_STATE GONE = ITEM_STATE::DESTROYED_AND_RESERVED;

// Stacks are used in slot order, and a split puts the new part at the end. Reserving 4 from free
// stacks of 3 and 5 takes the 3 whole and 1 from the 5, which leaves 3 reserved, 4 free and a new
// reserved stack of 1. Zero is treated differently by each operation: reserve refuses it, release
// accepts it and sends a snapshot, consume and credit accept it and do nothing.
TEST_F(Assets, OperationsOnStacksInSlotOrder) {
    const AssetCase cases[] = {
        {"reserve splits the last stack", {{10, FREE}}, Op::RESERVE, 4, true, {{6, FREE}, {4, RES}}, 1},
        {"reserve takes a whole stack", {{4, FREE}, {5, FREE}}, Op::RESERVE, 4, true, {{4, RES}, {5, FREE}}, 1},
        {"reserve over two stacks", {{3, FREE}, {5, FREE}}, Op::RESERVE, 4, true, {{3, RES}, {4, FREE}, {1, RES}}, 1},
        {"reserve skips escrow", {{3, RES}, {5, FREE}}, Op::RESERVE, 5, true, {{3, RES}, {5, RES}}, 1},
        {"reserve 0 fails", {{10, FREE}}, Op::RESERVE, 0, false, {{10, FREE}}, 0},
        {"reserve over the free amount fails", {{3, FREE}, {9, RES}}, Op::RESERVE, 4, false, {{3, FREE}, {9, RES}}, 0},
        {"release splits", {{8, RES}}, Op::RELEASE, 5, true, {{3, RES}, {5, FREE}}, 1},
        {"release all clears the state", {{8, RES}}, Op::RELEASE, 8, true, {{8, FREE}}, 1},
        {"release 0 still sends the snapshot", {{8, RES}}, Op::RELEASE, 0, true, {{8, RES}}, 1},
        {"release over the escrow fails", {{8, RES}, {5, FREE}}, Op::RELEASE, 9, false, {{8, RES}, {5, FREE}}, 0},
        {"consume spends whole stacks first", {{3, RES}, {5, RES}}, Op::CONSUME, 4, true, {{3, GONE}, {4, RES}}, 0},
        {"consume 0 changes nothing", {{3, RES}}, Op::CONSUME, 0, true, {{3, RES}}, 0},
        {"consume over the escrow fails", {{3, RES}, {9, FREE}}, Op::CONSUME, 4, false, {{3, RES}, {9, FREE}}, 0},
        {"credit without a free stack makes one", {{3, RES}}, Op::CREDIT, 5, true, {{3, RES}, {5, FREE}}, 0},
        {"credit grows the first free stack", {{3, RES}, {2, FREE}, {1, FREE}}, Op::CREDIT, 5, true,
         {{3, RES}, {7, FREE}, {1, FREE}}, 0},
        {"credit 0 changes nothing", {{2, FREE}}, Op::CREDIT, 0, true, {{2, FREE}}, 0},
        {"a credit that would overflow a stack starts a new one", {{EXCHANGE_AMOUNT_MAX - 1, FREE}}, Op::CREDIT, 2,
         true, {{EXCHANGE_AMOUNT_MAX - 1, FREE}, {2, FREE}}, 0},
        {"negative amounts fail", {{2, RES}}, Op::RELEASE, -1, false, {{2, RES}}, 0},
    };
    for (const AssetCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::reset_test_world();
        // gtest calls SetUp once for the whole test, so it is called by hand to prepare the
        // exchange again after the reset of each case.
        SetUp();
        for (const StackView& stack : c.before) give(P, type_of<Gold>(), stack.count, stack.state);
        give(2, type_of<Gold>(), 50);  // another player's stack in between changes nothing
        // Cleared after the stacks are handed out, so that only events of the operation itself are
        // counted.
        clear_sent();
        bool ok = false;
        switch (c.op) {
            case Op::RESERVE:
                ok = reserve_exchange_asset(exchange, P, type_of<Gold>(), c.amount);
                break;
            case Op::RELEASE:
                ok = release_exchange_asset(exchange, P, type_of<Gold>(), c.amount);
                break;
            case Op::CONSUME:
                ok = consume_reserved_exchange_asset(exchange, P, type_of<Gold>(), c.amount);
                break;
            case Op::CREDIT:
                ok = credit_exchange_asset(exchange, P, type_of<Gold>(), c.amount);
                break;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(stacks_of(P), c.after);
        EXPECT_EQ(snapshots(), c.snapshots);
        EXPECT_EQ(stacks_of(2), (std::vector<StackView>{{50, FREE}}));
        // Checked after refusals as well as successes: the index must agree with the slots
        // whichever way the operation ended.
        EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange));
    }
}

// Without an exchange the operations fail even for an amount of 0, which release, consume and
// credit accept on a real one.
TEST_F(Assets, NullExchangeAndSaturatedSums) {
    EXPECT_EQ(exchange_asset_amount(nullptr, P, type_of<Gold>(), false), 0);
    EXPECT_FALSE(reserve_exchange_asset(nullptr, P, type_of<Gold>(), 1));
    EXPECT_FALSE(release_exchange_asset(nullptr, P, type_of<Gold>(), 0));
    EXPECT_FALSE(consume_reserved_exchange_asset(nullptr, P, type_of<Gold>(), 0));
    EXPECT_FALSE(credit_exchange_asset(nullptr, P, type_of<Gold>(), 0));
    EXPECT_EQ(exchange_asset_amount(exchange, P, type_of<Gold>(), false), 0);
    // Two full stacks would add up to twice the maximum; the sum stops at the maximum instead of
    // growing past it.
    give(P, type_of<Gold>(), EXCHANGE_AMOUNT_MAX);
    give(P, type_of<Gold>(), EXCHANGE_AMOUNT_MAX);
    EXPECT_EQ(free_of(P, type_of<Gold>()), EXCHANGE_AMOUNT_MAX);
}

// Sets up stacks that each operation could use, then makes the write of an item fail, so that the
// refusals come from the write and not from a lack of Gold or Logs.
TEST_F(Assets, ARefusedWriteLeavesCountsAndStatesAsTheyWere) {
    give(P, type_of<Gold>(), 10);
    give(P, type_of<Gold>(), 5, RES);
    give(2, type_of<Log>(), 4, RES);
    const std::vector<StackView> before = stacks_of(P);
    // Starts from the default hooks and replaces two. The database has to count as connected for
    // the failing write to matter.
    WorldOutbox refusing = world_outbox_defaults();
    refusing.database_connected = [] { return true; };
    refusing.upsert_item = [](ItemStack*) { return DbResult{false, "refused"}; };
    install_world_outbox(refusing);
    clear_sent();
    EXPECT_FALSE(reserve_exchange_asset(exchange, P, type_of<Gold>(), 4));     // the split's attach fails
    EXPECT_FALSE(reserve_exchange_asset(exchange, P, type_of<Gold>(), 10));    // the whole stack's write fails
    EXPECT_FALSE(release_exchange_asset(exchange, P, type_of<Gold>(), 2));
    EXPECT_FALSE(consume_reserved_exchange_asset(exchange, P, type_of<Gold>(), 2));
    EXPECT_FALSE(credit_exchange_asset(exchange, P, type_of<Gold>(), 2));
    // A settlement whose credits cannot be written leaves both players as they were.
    EXPECT_FALSE(settle_exchange_fill(*exchange, type_of<Log>(), P, 2, 1, 1, 4));
    // The refusing hooks are global and would outlast this test. Only EXPECT checks stand between
    // their installation and this line, so it is reached even when one of them fails.
    install_world_outbox(world_outbox_defaults());
    EXPECT_TRUE(sent_events().empty());
    EXPECT_EQ(free_of(P, type_of<Gold>()), 10);
    EXPECT_EQ(reserved_of(P, type_of<Gold>()), 5);
    EXPECT_EQ(reserved_of(2, type_of<Log>()), 4);
    EXPECT_EQ(free_of(P, type_of<Log>()), 0);
    EXPECT_EQ(free_of(2, type_of<Gold>()), 0);
    // Whatever a failed step attached no longer counts.
    std::vector<StackView> live;
    // A split or credit may have attached a stack before its write was refused. Such a stack can
    // remain in the slots marked as destroyed, so it is filtered out before the comparison with
    // the state at the start.
    for (const StackView& stack : stacks_of(P))
        if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) live.push_back(stack);
    EXPECT_EQ(live, before);
    EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange));
}

// Follows Logs in both directions: a deposit reserves stacks lying in the world, a withdrawal
// reserves the player's Logs inside the exchange.
TEST_F(Assets, WithdrawalReservesAndDepositReservesItsSourcesWhole) {
    // Deposits of 5 Logs from stacks of 3 and 4 in pool order: both reserved whole, tasks of 3
    // and 2. A stack already in an exchange's slots is an asset, never a source.
    give(P, type_of<Log>(), 50);
    ItemSpawnResult three = spawn_log(world_tile{2, 2}, 3);
    ItemSpawnResult four = spawn_log(world_tile{3, 2}, 4);
    ASSERT_TRUE(three.ok && four.ok);
    {
        std::lock_guard lock(item_pools_mutex);
        get_item(three.id)->owner_id = P;
        get_item(four.id)->owner_id = P;
    }
    Player* player = get_player(P);
    // The two stacks hold 7 Logs, so 8 is refused although the player has another 50 in the
    // exchange. Neither stack may stay reserved after the refusal.
    EXPECT_FALSE(create_exchange_deposit_tasks(exchange, player, type_of<Log>(), 8));
    {
        std::lock_guard lock(item_pools_mutex);
        EXPECT_EQ(get_item(three.id)->state, FREE);
        EXPECT_EQ(get_item(four.id)->state, FREE);
    }
    ASSERT_TRUE(create_exchange_deposit_tasks(exchange, player, type_of<Log>(), 5));
    std::vector<s64> carried;
    {
        std::lock_guard guard(task_system_mutex);
        // A queued task may already have gone to the idle unit: look the tasks up by id.
        for (u64 id = 1; id < 10; ++id) {
            Task* task = get_task(id);
            if (task && task->task_type == type_of<ExchangeDepositTask>())
                carried.push_back(static_cast<ExchangeDepositTask*>(task)->amount);
        }
    }
    // The 5 Logs are made up of all 3 from the first stack and 2 of the 4 from the second. That
    // second stack is still reserved whole.
    EXPECT_EQ(carried, (std::vector<s64>{3, 2}));
    {
        std::lock_guard lock(item_pools_mutex);
        EXPECT_EQ(get_item(three.id)->state, RES);
        EXPECT_EQ(get_item(four.id)->state, RES);
    }
    // Creating the deposit tasks credits nothing yet: the free amount is still the 50 from the
    // start.
    EXPECT_EQ(free_of(P, type_of<Log>()), 50);

    // One more than the 50 free Logs is refused and reserves nothing. The withdrawal of 20 then
    // reserves them as soon as the task is created, which leaves 30 free.
    EXPECT_FALSE(create_exchange_withdraw_task(exchange, player, type_of<Log>(), 51));
    EXPECT_EQ(reserved_of(P, type_of<Log>()), 0);
    ASSERT_TRUE(create_exchange_withdraw_task(exchange, player, type_of<Log>(), 20));
    EXPECT_EQ(reserved_of(P, type_of<Log>()), 20);
    EXPECT_EQ(free_of(P, type_of<Log>()), 30);
}

}  // namespace
}  // namespace exchange_tests
