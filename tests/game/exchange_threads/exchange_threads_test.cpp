// Units of two chunk groups at one exchange while both groups step on their own threads: one
// player's unit of group 1 deposits stacks, another player's unit of group 2 withdraws goods
// and puts them down in group 1's world, and a third thread keeps reading both players'
// balances as the snapshots do. The outcome must be exact; the sanitizer build of this program
// sees every unguarded access the sides share.
#include <atomic>
#include <latch>
#include <thread>

#include "game/block/exchange.h"
#include "game/block/exchange_assets.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/task/task.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

constexpr s64 STEP_LIMIT = 240'000;
constexpr s64 TRIPS = 6;
constexpr world_tile EXCHANGE_TILE{30, 5};  // group 1
constexpr world_tile DROP_TILE{31, 5};      // east of it, still group 1

class ExchangeThreads : public BehaviourWorld {};

bool idle_without_work(Brimlet* unit, TaskManager* manager) {
    std::lock_guard guard(task_system_mutex);
    return unit->taskid == 0 && manager->taskqueue.empty();
}

TEST_F(ExchangeThreads, DepositsAndWithdrawalsOfTwoGroupsAtOneExchangeAddUp) {
    Exchange* exchange = test_support::add_test_block<Exchange>(west, 100, EXCHANGE_TILE, 1);
    Brimlet* depositor = place_unit(10, {24, 5}, 1);
    Brimlet* withdrawer = place_unit(20, {38, 5}, 2);
    ASSERT_EQ(get_chunk_group(world_tile{38, 5}), second);
    // Player 1's goods lie in the world; player 2's are free assets at the exchange.
    for (s32 i = 0; i < TRIPS; ++i) {
        ItemStack stack = create_item_stack(type_of<Log>(), 1, 0, 1);
        ASSERT_TRUE(attach_item_to_group(first, stack, world_tile{20, 8 + i}, false).ok);
    }
    ASSERT_TRUE(attach_item_to_owner(make_exchange_owner(100), create_item_stack(type_of<Log>(), TRIPS, 0, 2),
                                     EXCHANGE_TILE, false)
                    .ok);
    Player* one = get_player(1);
    Player* two = get_player(2);
    ASSERT_TRUE(create_exchange_deposit_tasks(exchange, one, type_of<Log>(), TRIPS));
    for (s64 i = 0; i < TRIPS; ++i) ASSERT_TRUE(create_exchange_withdraw_task(exchange, two, type_of<Log>(), 1));

    std::latch start(3);
    std::atomic<bool> done{false};
    std::thread west_side([&] {
        start.arrive_and_wait();
        for (s64 i = 0; i < STEP_LIMIT && !idle_without_work(depositor, one->task_manager); ++i) step(*first);
    });
    std::thread east_side([&] {
        start.arrive_and_wait();
        for (s64 i = 0; i < STEP_LIMIT && !idle_without_work(withdrawer, two->task_manager); ++i) step(*second);
    });
    std::thread reader([&] {
        start.arrive_and_wait();
        while (!done.load(std::memory_order_acquire)) {
            s64 held = exchange_asset_amount(exchange, 2, type_of<Log>(), true) +
                       exchange_asset_amount(exchange, 1, type_of<Log>(), false);
            EXPECT_LE(held, 2 * TRIPS);
        }
    });
    west_side.join();
    east_side.join();
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_TRUE(idle_without_work(depositor, one->task_manager));
    EXPECT_TRUE(idle_without_work(withdrawer, two->task_manager));
    EXPECT_EQ(exchange_asset_amount(exchange, 1, type_of<Log>(), false), TRIPS);
    EXPECT_EQ(exchange_asset_amount(exchange, 2, type_of<Log>(), false), 0);
    EXPECT_EQ(exchange_asset_amount(exchange, 2, type_of<Log>(), true), 0);
    s64 on_ground = 0;
    for (const ItemStack& stack : world_stacks_at(DROP_TILE))
        if (stack.owner_id == 2 && stack.item_type == type_of<Log>()) on_ground += stack.count;
    EXPECT_EQ(on_ground, TRIPS);
    EXPECT_TRUE(exchange_asset_index_matches_slots(*exchange));
    std::lock_guard lock(item_pools_mutex);
    for (ChunkGroup* group : tilemap.active_groups) EXPECT_TRUE(validate_item_pool(group->id));
}

}  // namespace
}  // namespace behaviour_tests
