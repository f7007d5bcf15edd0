// The world's one way out: what world rules ask of persistence and replication reaches the
// installed outbox, in the order the rules ask it, and nothing else does; without a server the
// outbox answers as a server without a database and without clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/item/berry.h"
#include "game/outbox.h"
#include "tests/game/blocks/block_world.h"

namespace {

using block_tests::BlockWorld;

// What the recording outbox was asked, one line per call.
std::vector<std::string> asked;

WorldOutbox recording_outbox() {
    WorldOutbox outbox = world_outbox_defaults();
    outbox.database_connected = [] { return true; };
    outbox.upsert_block = [](Block& block) {
        asked.push_back(format("upsert_block %", block.id));
        return DbRowWrite{true, true, {}};
    };
    outbox.submit_block_row_removal = [](const Block& block) {
        asked.push_back(format("submit_block_row_removal %", block.id));
    };
    outbox.upsert_item = [](ItemStack* stack) {
        asked.push_back(format("upsert_item %", stack ? u64(stack->id) : 0));
        return DbResult{true, {}};
    };
    outbox.send_init_item = [](const ItemStack* stack, _ENetPeer*) {
        asked.push_back(format("send_init_item %", stack ? u64(stack->id) : 0));
        return stack != nullptr;
    };
    outbox.send_destroy_item = [](const ItemStack* stack) {
        asked.push_back(format("send_destroy_item %", stack ? u64(stack->id) : 0));
    };
    return outbox;
}

class Outbox : public BlockWorld {
protected:
    void SetUp() override {
        BlockWorld::SetUp();
        asked.clear();
    }
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        BlockWorld::TearDown();
    }
};

TEST_F(Outbox, WorldRulesReachTheInstalledOutboxInTheOrderTheyAsk) {
    install_world_outbox(recording_outbox());

    BlockSpawnResult wall = spawn_wall(7, world_tile(3, 3));  // owned: its row is asked for
    ASSERT_TRUE(wall.ok);
    BlockSpawnResult tree = spawn_tree(0, world_tile(5, 5));  // the world's: no row of its own
    ASSERT_TRUE(tree.ok);
    ASSERT_TRUE(destroy_block_from_chunk(world_tile(3, 3), wall.id));

    ItemSpawnResult berries = attach_item_to_owner(make_chunk_group_owner(group->id),
                                                   create_item_stack(type_of<Berry>(), 3, 0, 7), world_tile(4, 4), true);
    ASSERT_TRUE(berries.ok);
    ASSERT_TRUE(transfer_item_between_owners(berries.id, make_chunk_group_owner(group->id),
                                             item_move_to_tile(world_tile(6, 6)), true));

    const std::vector<std::string> expected = {
        format("upsert_block %", wall.id),
        format("submit_block_row_removal %", wall.id),
        format("upsert_item %", berries.id),
        format("send_destroy_item %", berries.id),
        format("send_init_item %", berries.id),
    };
    EXPECT_EQ(asked, expected);
}

TEST_F(Outbox, WithoutAServerNothingIsWrittenAndRowWritesThatNeedADatabaseFail) {
    EXPECT_FALSE(outbox_database_connected());
    EXPECT_FALSE(outbox_writes_deferred());

    BlockSpawnResult wall = spawn_wall(7, world_tile(3, 3));
    ASSERT_TRUE(wall.ok);  // the spawn does not depend on its row
    Block* stored = get_block(wall.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->persist_dirty);
    DbRowWrite written = db_upsert_block(*stored);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, "upsert.blocks: no database connection");
    EXPECT_FALSE(persist_block_if_needed(*stored, true));
    EXPECT_FALSE(stored->persist_dirty);

    // A stack needs no row without a database; the senders only say whether there is a stack.
    ItemSpawnResult berries = attach_item_to_owner(make_chunk_group_owner(group->id),
                                                   create_item_stack(type_of<Berry>(), 3, 0, 7), world_tile(4, 4), true);
    ASSERT_TRUE(berries.ok);
    EXPECT_TRUE(send_replication_init_item_by_id(berries.id, nullptr));
    EXPECT_FALSE(send_replication_init_item_by_id(item_id(berries.id + 1), nullptr));
    EXPECT_FALSE(send_replication_init_item(nullptr, nullptr));
}

}  // namespace
