// The carrying leaves of the exchange's tasks: a deposit's pickup and drop, a withdrawal's drop,
// each ticked once for the unit, and what they leave in the exchange and on the ground.
#include <functional>

#include "game/outbox.h"
#include "game/task/task.h"
#include "tests/game/exchange/exchange_world.h"

namespace exchange_tests {
namespace {

// Runs single leaves of the exchange's tasks against a prepared world and checks what is left
// behind. A case's arrange callback builds stacks and a task for the unit, one tick runs the leaf,
// and check reads the exchange's slots, the ground and the recorded events. The fixture carries
// the state between the callbacks. It is declared ahead because CarryCase names it in its
// callbacks while the fixture takes CarryCase as its parameter type.
class Carrying;

// The task returned by arrange is handed on to check, so a case can read the flags that the leaf
// left on it.
struct CarryCase {
    const char* name;
    NodeKind leaf;
    std::function<Task*(Carrying&)> arrange;
    BehaviourReturnType result;
    std::function<void(Carrying&, Task*)> check;
};

class Carrying : public ExchangeWorld, public ::testing::WithParamInterface<CarryCase> {
public:
    // Written by arrange and read by check; it stays 0 in the withdrawal cases, which name no
    // stack.
    item_id stack = 0;

    // The amount is independent of the stack's count, which lets a case ask for part of a stack (5
    // of 8) or for more than it holds (5 of 4).
    ExchangeDepositTask* deposit(item_id carried, s64 amount, const char* name = "Log") {
        ExchangeDepositTask record;
        record.itemid = carried;
        record.exchangeid = EXCHANGE_ID;
        record.item_type_name = name;
        record.amount = amount;
        ExchangeDepositTask* task = queue_root(EXCHANGE_TILE, record);
        assign(task, unit);
        return task;
    }
    // Unlike a deposit, the record names no stack, only a class name and an amount, so the leaf
    // has to find the assets itself.
    ExchangeWithdrawTask* withdrawal(s64 amount, const char* name = "Log") {
        ExchangeWithdrawTask record;
        record.exchangeid = EXCHANGE_ID;
        record.item_type_name = name;
        record.amount = amount;
        ExchangeWithdrawTask* task = queue_root(EXCHANGE_TILE, record);
        assign(task, unit);
        return task;
    }
    // The live exchange stacks of player 1, as (count, state).
    std::vector<std::pair<s64, ITEM_STATE>> assets() {
        std::vector<std::pair<s64, ITEM_STATE>> out;
        // slot_stacks also returns DESTROYED stacks, which are skipped here. The result keeps slot
        // order, so expectations must list stacks in that order.
        for (const ItemStack& s : slot_stacks())
            if (s.owner_id == 1 && !has_flag(s.state, ITEM_STATE::DESTROYED)) out.push_back({s.count, s.state});
        return out;
    }
    // The live world stacks of the class lying on the tile, as counts.
    static std::vector<s64> ground(world_tile tile) {
        std::vector<s64> out;
        for (const ItemStack& s : behaviour_tests::world_stacks_at(tile)) out.push_back(s.count);
        return out;
    }
    // Counts only events sent to player 1. The test clears the recorder after arrange, so the
    // number covers the tick alone.
    s64 snapshots() {
        s64 n = 0;
        for (const std::string& e : sent_events()) n += e == "snapshot 1";
        return n;
    }
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const CarryCase& c, std::ostream* out) { *out << c.name; }

using Assets = std::vector<std::pair<s64, ITEM_STATE>>;
constexpr ITEM_STATE FREE = ITEM_STATE::NONE;
constexpr ITEM_STATE RES = ITEM_STATE::RESERVED;
constexpr world_tile EAST{6, 5};
constexpr world_tile SOUTH{5, 6};

// A database that refuses the rows of stacks lying in the world and writes every other.
void refuse_world_rows() {
    // Starts from the defaults, not from the installed outbox, so the recording hooks are replaced
    // too; a case that calls this cannot count snapshots.
    WorldOutbox outbox = world_outbox_defaults();
    outbox.database_connected = [] { return true; };
    outbox.upsert_item = [](ItemStack* s) {
        // The owner is looked up when the row is written, so the refusal depends on where the
        // stack is at that moment. A stack without a known owner is accepted.
        ItemOwnerLookup owner = get_item_owner(s->id);
        if (owner.found && owner.owner.kind == OWNER_KIND::CHUNK_GROUP) return DbResult{false, "refused"};
        return DbResult{true, {}};
    };
    install_world_outbox(outbox);
}
// A database that refuses the rows of stacks in the exchange.
void refuse_exchange_rows() {
    WorldOutbox outbox = world_outbox_defaults();
    outbox.database_connected = [] { return true; };
    // A stack carried by the unit has another kind of owner, so its rows still go through and only
    // the exchange's side of a split is refused.
    outbox.upsert_item = [](ItemStack* s) {
        ItemOwnerLookup owner = get_item_owner(s->id);
        if (owner.found && owner.owner.kind == OWNER_KIND::EXCHANGE) return DbResult{false, "refused"};
        return DbResult{true, {}};
    };
    install_world_outbox(outbox);
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. The callbacks capture nothing and share state through the fixture.
const CarryCase CASES[] = {
    {"PickupOfAnotherPlayersStackFails", NodeKind::ItemPickupNode,
     [](Carrying& w) -> Task* {
         // The trailing 2 is the only difference from the next case, where the same pickup
         // succeeds.
         w.stack = w.world_stack(type_of<Log>(), 5, {6, 5}, 2);
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::FAILURE,
     [](Carrying& w, Task*) { EXPECT_EQ(Carrying::owner_of(w.stack).kind, OWNER_KIND::CHUNK_GROUP); }},
    {"PickupTakesTheStackIntoTheUnit", NodeKind::ItemPickupNode,
     [](Carrying& w) -> Task* {
         w.stack = w.world_stack(type_of<Log>(), 5, {6, 5});
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::SUCCESS,
     [](Carrying& w, Task*) { EXPECT_EQ(Carrying::owner_of(w.stack), make_entity_owner(10)); }},
    {"DepositOfTheWholeStackMovesItIn", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 5);
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::SUCCESS,
     [](Carrying& w, Task*) {
         // The amount equals the count, so the stack moves under its own id and no second stack is
         // made.
         EXPECT_EQ(Carrying::owner_of(w.stack), make_exchange_owner(EXCHANGE_ID));
         EXPECT_EQ(w.assets(), (Assets{{5, FREE}}));
         EXPECT_EQ(w.snapshots(), 1);
     }},
    {"DepositOfPartOfAStackSplitsIt", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 8);
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::SUCCESS,
     [](Carrying& w, Task*) {
         EXPECT_EQ(w.assets(), (Assets{{5, FREE}}));
         EXPECT_EQ(Carrying::owner_of(w.stack).kind, OWNER_KIND::CHUNK_GROUP);
         // 8 carried less 5 deposited leaves 3. They keep the original id and are put down on the
         // unit's tile.
         EXPECT_EQ(Carrying::ground(behaviour_tests::HaulWorld::UNIT_TILE), (std::vector<s64>{3}));
         EXPECT_EQ(Carrying::stack_copy(w.stack).state, FREE);
         EXPECT_EQ(w.snapshots(), 1);
     }},
    {"DepositOfAnUnknownClassFails", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 5);
         // Stack and amount match the whole-stack case above, so only the class name can cause the
         // failure.
         return w.deposit(w.stack, 5, "Logs");
     },
     BehaviourReturnType::FAILURE, [](Carrying& w, Task*) { EXPECT_TRUE(w.assets().empty()); }},
    {"DepositLargerThanTheStackFails", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 4);
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::FAILURE, [](Carrying& w, Task*) { EXPECT_TRUE(w.assets().empty()); }},
    {"ASplitWhoseExchangeStackCannotBeWrittenKeepsTheCarriedStackWhole", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.stack = w.carried_stack(type_of<Log>(), 8);
         refuse_exchange_rows();
         return w.deposit(w.stack, 5);
     },
     BehaviourReturnType::FAILURE,
     [](Carrying& w, Task*) {
         EXPECT_TRUE(w.assets().empty());
         // 8 and not 3: after the refusal the unit must hold the full count again, with nothing
         // lost to the split.
         EXPECT_EQ(Carrying::stack_copy(w.stack).count, 8);
         EXPECT_EQ(Carrying::owner_of(w.stack), make_entity_owner(10));
     }},
    {"WithdrawalPutsTheStackEastOfTheExchange", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.give(1, type_of<Log>(), 5, RES);
         // A second reserved stack shows that the withdrawal takes no more than its amount: of 5 +
         // 2 reserved, the 2 stay reserved.
         w.give(1, type_of<Log>(), 2, RES);
         return w.withdrawal(5);
     },
     BehaviourReturnType::SUCCESS,
     [](Carrying& w, Task* task) {
         EXPECT_TRUE(static_cast<ExchangeWithdrawTask*>(task)->asset_spent);
         EXPECT_EQ(w.assets(), (Assets{{2, RES}}));
         EXPECT_EQ(Carrying::ground(EAST), (std::vector<s64>{5}));
         EXPECT_EQ(w.snapshots(), 1);
     }},
    {"WithdrawalGoesSouthWhenEastIsWater", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         // Tiles are indexed as x + 32 * y, so this is (6, 5), EAST, and the next line is (5, 6),
         // SOUTH.
         w.west->tiles[6 + 32 * 5] = TILE_TYPE::WATER;
         w.west->tiles[5 + 32 * 6] = TILE_TYPE::WATER;  // not tested again
         w.give(1, type_of<Log>(), 3, RES);
         return w.withdrawal(3);
     },
     BehaviourReturnType::SUCCESS,
     [](Carrying&, Task*) {
         EXPECT_TRUE(Carrying::ground(EAST).empty());
         EXPECT_EQ(Carrying::ground(SOUTH), (std::vector<s64>{3}));
     }},
    {"WithdrawalOverTheEscrowFailsWithoutAChange", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.give(1, type_of<Log>(), 9, RES);
         // Together the player owns 13, enough for 10, but only the 9 reserved count towards a
         // withdrawal.
         w.give(1, type_of<Log>(), 4);
         return w.withdrawal(10);
     },
     BehaviourReturnType::FAILURE,
     [](Carrying& w, Task* task) {
         EXPECT_FALSE(static_cast<ExchangeWithdrawTask*>(task)->asset_spent);
         EXPECT_EQ(w.assets(), (Assets{{9, RES}, {4, FREE}}));
         EXPECT_TRUE(Carrying::ground(EAST).empty());
     }},
    {"WithdrawalOfAnUnknownClassFails", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.give(1, type_of<Log>(), 9, RES);
         return w.withdrawal(1, "");
     },
     BehaviourReturnType::FAILURE, [](Carrying& w, Task*) { EXPECT_EQ(w.assets(), (Assets{{9, RES}})); }},
    {"AWithdrawnStackThatCannotBePutDownIsCreditedBack", NodeKind::ItemDropNode,
     [](Carrying& w) -> Task* {
         w.give(1, type_of<Log>(), 6, RES);
         refuse_world_rows();
         return w.withdrawal(6);
     },
     BehaviourReturnType::FAILURE,
     [](Carrying& w, Task* task) {
         // Spent, so that ending the task gives nothing back a second time.
         EXPECT_TRUE(static_cast<ExchangeWithdrawTask*>(task)->asset_spent);
         // The 6 were reserved before the tick and come back free: the credit does not restore the
         // reservation.
         EXPECT_EQ(w.assets(), (Assets{{6, FREE}}));
         EXPECT_TRUE(Carrying::ground(EAST).empty());
     }},
};

TEST_P(Carrying, Leaf) {
    const CarryCase& c = GetParam();
    Task* task = c.arrange(*this);
    // Must follow arrange and precede the tick, or events from building the world would be counted
    // as the leaf's.
    clear_sent();
    EXPECT_EQ(tick(c.leaf), c.result);
    // Ends any refusal before the checks run. The recorder goes as well, but the events already
    // recorded stay readable.
    install_world_outbox(world_outbox_defaults());
    c.check(*this, task);
    // Checked after failures too, since a rolled-back change must leave the asset index in step
    // with the slots.
    EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange));
}

INSTANTIATE_TEST_SUITE_P(Exchange, Carrying, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace exchange_tests
