// The block rules on several chunk-group threads at once: trees and deposits felled in the
// chunks of two groups at the same time each leave exactly one stack with a distinct id, and
// every destroyed block is queued for the database once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/item/iron_ore_item.h"
#include "game/item/item_pool.h"
#include "game/item/log.h"
#include "tests/game/blocks/block_world.h"

namespace {

using block_tests::BlockWorld;

class BlockThreads : public BlockWorld {};

TEST_F(BlockThreads, FellingInTwoGroupsAtOnceLosesNothing) {
    // The second group has its own item pool, so each thread drops its stacks into a different
    // pool.
    ChunkGroup* second = &activate(2);
    Chunk* east = add_chunk(chunk_key(1, 0), second);
    // 200 blocks fill rows 0 to 6 of a chunk 32 tiles wide. Even indices are trees and odd ones
    // ore, 100 of each per chunk.
    constexpr s64 PER_CHUNK = 200;
    // Counts on over both chunks, giving ids 1 to 400, because the blocks skip the spawn road and
    // draw no ids.
    u64 next_id = 1;
    for (Chunk* chunk : {c00, east}) {
        for (s64 i = 0; i < PER_CHUNK; ++i) {
            // Index 33 gives local tile (1, 1), which is world tile (33, 1) in the east chunk.
            world_tile tile(chunk->key.x * 32 + i % 32, i / 32);
            if (i % 2 == 0) {
                Tree tree;
                tree.id = next_id++;
                tree.pos = tile;
                // Health 0 makes the next update fell the tree, and its material of 3 becomes the
                // count of logs. The ore keeps its default material of 4.
                tree.health = 0;
                tree.material = 3;
                block_storage_add(chunk->blocks, tree);
            } else {
                IronOre ore;
                ore.id = next_id++;
                ore.pos = tile;
                ore.health = 0;
                block_storage_add(chunk->blocks, ore);
            }
        }
    }

    // Each thread touches only the chunk of its own group. What the two share is the source of
    // item ids and the dirty queue, and those are what the checks below test.
    std::thread first_group([&] { update_chunk_blocks(*c00, 1.0f / 240.0f); });
    std::thread second_group([&] { update_chunk_blocks(*east, 1.0f / 240.0f); });
    first_group.join();
    second_group.join();

    std::set<u64> ids;
    s64 logs = 0;
    s64 ore = 0;
    for (ChunkGroup* g : {group, second}) {
        ASSERT_TRUE(validate_item_pool(g->id));
        for (const ItemStack& stack : g->item_pool.stacks) {
            ids.insert(stack.id);
            if (stack.item_type == type_of<Log>()) logs += stack.count;
            if (stack.item_type == type_of<IronOreItem>()) ore += stack.count;
        }
        EXPECT_EQ(g->item_pool.stacks.size(), size_t(PER_CHUNK));
    }
    // The set spans both pools, so an id handed out to both threads would leave fewer than 400.
    EXPECT_EQ(ids.size(), size_t(2 * PER_CHUNK));
    // 2 chunks * 100 trees * 3 logs = 600, and for ore 2 * 100 * 4 = 800.
    EXPECT_EQ(logs, 2 * (PER_CHUNK / 2) * 3);
    EXPECT_EQ(ore, 2 * (PER_CHUNK / 2) * 4);
    std::lock_guard lock(dirty_queue_mutex);
    // The set drops duplicates, so 400 here proves that no block is missing, and 400 in the raw
    // list proves that none was queued twice.
    EXPECT_EQ(std::set<block_id>(dirty_block_ids.begin(), dirty_block_ids.end()).size(), size_t(2 * PER_CHUNK));
    EXPECT_EQ(dirty_block_ids.size(), size_t(2 * PER_CHUNK));
}

}  // namespace
