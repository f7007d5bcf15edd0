// The update senders the pass does not call itself, and the copy of a block's wire members.
#include <gtest/gtest.h>

#include "game/block/workshop.h"
#include "game/player.h"
#include "game/server/replication_pass.h"
#include "game/stockpile.h"
#include "tests/support/in_process_server.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;

// Checks two helpers on their own: the stockpile update sender, through a loopback client, and the
// function that copies a block's replicated members from one record to another. The first test
// resets the shared test world before and after its server runs. The second needs no server, since
// it only compares two Workshop records in memory.
TEST(UpdateSenders, AStockpileUpdateIsTheBodyToEverybodyAndNothingForNone) {
    test_support::reset_test_world();
    {
        // The inner scope shuts the client and the host down before the world is reset below.
        test_support::InProcessServer server;
        ASSERT_TRUE(server.ok());
        auto client = server.logged_in_client(1);
        ASSERT_TRUE(client);
        Stockpile stockpile = init_stockpile(1, world_tile(2, 3), world_tile(6, 5));
        stockpile.id = 9;
        // A null stockpile must send nothing, so the single packet counted below belongs to the
        // second call.
        send_replication_update_stockpile(nullptr);
        send_replication_update_stockpile(&stockpile);
        std::vector<test_support::ClientPacket> got = client->drain(100ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_replication(REPLICATION_TYPE::UPDATE, u8(OBJECT_TYPE::STOCKPILE)));
        EXPECT_EQ(got[0].bytes.size(), 67u);
        EXPECT_EQ(got[0].body[0], 9);  // the id first, no object byte
    }
    test_support::reset_test_world();
}

TEST(UpdateSenders, TheBlockCopyTakesTheWireMembersAndKeepsTheRest) {
    Workshop source;
    source.id = 70;
    source.owner_id = 4;
    source.pos = world_tile(5, 6);
    source.health = 12;
    source.type = WORKSHOP_TYPE(1);
    source.craft_progress = 0.5f;
    source.orders.resize(2);
    // These bookkeeping flags and the three slots differ from the destination's values, so copying
    // one of them by mistake would show.
    source.dirty = true;
    source.db_saved = true;
    source.has_active_recipe = true;
    source.item_slots.slots.resize(3);

    Workshop destination;
    destination.id = 71;
    // Set only here, so the checks at the end also catch a copy that replaces the whole record.
    destination.persist_dirty = true;
    destination.last_generated_checkpoint_time = 8.0;
    destination.item_slots.slots.resize(1);
    destination.inputs_consumed = true;

    EXPECT_TRUE(copy_replicated_block_fields(destination, source));
    EXPECT_EQ(destination.id, block_id(70));
    EXPECT_EQ(destination.owner_id, player_id(4));
    EXPECT_EQ(destination.pos, world_tile(5, 6));
    EXPECT_EQ(destination.health, 12);
    EXPECT_EQ(destination.type, WORKSHOP_TYPE(1));
    EXPECT_EQ(destination.craft_progress, 0.5f);
    EXPECT_EQ(destination.orders.size(), 2u);
    EXPECT_TRUE(destination.has_active_recipe);
    // Not on the wire: left as they were.
    EXPECT_FALSE(destination.dirty);
    EXPECT_FALSE(destination.db_saved);
    EXPECT_TRUE(destination.persist_dirty);
    EXPECT_EQ(destination.last_generated_checkpoint_time, 8.0);
    EXPECT_EQ(destination.item_slots.slots.size(), 1u);
    EXPECT_TRUE(destination.inputs_consumed);
}

}  // namespace
