// Eight threads stepping as the chunk groups do: each spawns logs in its own chunk, searches
// and reserves logs in every group, delivers them into the workshop of the next group (a move
// into another pool), uses up its own workshop's stock and takes the used-up stacks out. No log
// may be lost or counted twice, two threads never claim the same stack, and every pool stays
// consistent.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/game/items/item_world.h"

#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"

namespace item_tests {
namespace {

using ItemThreads = ItemWorld;

constexpr int kGroups = 8;
constexpr int kRounds = 300;

world_tile workshop_tile(int group_index) { return world_tile(group_index * 32 + 5, 5); }

TEST_F(ItemThreads, ParallelGroupStepsKeepEveryStackAndEveryPoolConsistent) {
    for (int i = 2; i < kGroups; ++i) add_chunk(chunk_key(i, 0), activate(u64(i + 1)));
    for (int i = 0; i < kGroups; ++i) add_workshop(get_chunk(chunk_key(i, 0)), u64(100 + i), workshop_tile(i));

    std::atomic<s64> spawned{0};
    std::atomic<s64> consumed{0};
    std::atomic<s64> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kGroups; ++i) {
        threads.emplace_back([&, i] {
            const ItemOwner own_workshop = make_workshop_owner(u64(100 + i));
            const ItemOwner next_workshop = make_workshop_owner(u64(100 + (i + 1) % kGroups));
            for (int round = 0; round < kRounds; ++round) {
                world_tile tile(i * 32 + round % 7, 10 + round % 3);
                if (spawn_log(tile, 2).ok) spawned += 2;

                // Searching from another group's chunk takes stacks out of that group's world
                // slots while its own thread spawns into them.
                world_tile far((i + 1 + round) % kGroups * 32 + 3, 11);
                ItemSearchResult found = find_best_log(0, far);
                if (found.found) {
                    claims += 1;
                    std::lock_guard lock(item_pools_mutex);
                    ItemStack* stack = get_item(found.id);
                    // A claimed stack is ours alone until we let it go.
                    EXPECT_NE(stack, nullptr);
                    if (stack) {
                        EXPECT_TRUE(has_flag(stack->state, ITEM_STATE::RESERVED));
                        stack->state &= ~ITEM_STATE::RESERVED;
                    }
                    EXPECT_TRUE(transfer_item_between_owners(found.id, next_workshop,
                                                             item_move_to_tile(workshop_tile((i + 1) % kGroups)), false));
                }

                std::lock_guard lock(item_pools_mutex);
                ItemSlotStorage* stock = resolve_item_slot_storage(own_workshop);
                consumed += consume_items_of_type_in_storage(stock, type_of<Log>(), 1 + round % 3);
                for (size_t s = 0; s < stock->slots.size();) {
                    const ItemStack* held = slot_get_stack(&stock->slots[s]);
                    if (held && has_flag(held->state, ITEM_STATE::DESTROYED) && remove_item_from_owner(held->id)) continue;
                    ++s;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_GT(claims.load(), 0);
    EXPECT_GT(consumed.load(), 0);
    s64 left = item_amount_all_owners(type_of<Log>(), 0xFF, ITEM_FILTER_ALL);
    EXPECT_EQ(spawned.load(), consumed.load() + left);
    expect_consistent();
}

}  // namespace
}  // namespace item_tests
