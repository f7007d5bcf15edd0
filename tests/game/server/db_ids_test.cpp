// The id watermarks: the application counters read from the tables' maxima, and the object id
// counters raised past the stored rows.
#include <gtest/gtest.h>

#include "game/id_counters.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

// Both functions under test store into counters that come from game/id_counters.h, not from this
// fixture, so a value left by one test could reach the next. SetUp therefore puts each counter
// back to 1, then connects and migrates, and the tests can state exact numbers.
class DbIds : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        for (auto* counter : {&next_player_id, &next_subscription_id, &next_ask_order_id, &next_bid_order_id,
                              &next_transaction_id, &next_player_contract_id})
            counter->store(1);
        for (auto* counter : {&next_block_id, &next_entity_id, &next_item_id, &next_task_id}) counter->store(1);
        connect_and_migrate(state);
    }
};

TEST_F(DbIds, FreshDatabaseContinuesAboveTheSeededAccounts) {
    DbResult read = db_initialize_application_ids(state);
    ASSERT_TRUE(read.ok) << read.error;
    // The migrations seed users 0 and 1 and subscriptions 0 and 1, so the largest id is 1 and the
    // next is 2. The order, transaction and contract tables are empty, which gives 1.
    EXPECT_TRUE(log.has("db application IDs initialized next_player=2 next_subscription=2 next_ask=1 next_bid=1 "
                        "next_transaction=1 next_contract=1"))
        << log.dump();
    EXPECT_EQ(allocate_player_id(), player_id(2));
    EXPECT_EQ(allocate_subscription_id(), 2);
    EXPECT_EQ(allocate_ask_order_id(), ask_order_id(1));
    EXPECT_EQ(allocate_player_contract_id(), player_contract_id(1));
    // The allocation above returned 2 and left 3: it hands out the stored value and then advances
    // by one.
    EXPECT_EQ(next_player_id.load(), 3);
}

TEST_F(DbIds, CountersStartOneAboveTheLargestStoredId) {
    // Subscription 7 goes in first because user 7 names it. Bid order 40 is inserted before 12, so
    // taking the last row instead of the maximum would give 13, not 41.
    ASSERT_EQ(db.exec("INSERT INTO subscriptions VALUES (7, 's', 'c', 'active');"
                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                      "VALUES (7, 'seven', '', 'S', 'E', 's@e', 7);"
                      "INSERT INTO bid_orders (id) VALUES (40), (12);"),
              "");
    ASSERT_TRUE(db_initialize_application_ids(state).ok);
    EXPECT_EQ(allocate_player_id(), player_id(8));
    EXPECT_EQ(next_player_id.load(), 9);
    EXPECT_EQ(next_subscription_id.load(), 8);
    EXPECT_EQ(next_bid_order_id.load(), 41);
}

TEST_F(DbIds, LargestPossibleIdIsRefusedAndLeavesLaterCountersAlone) {
    // The transaction id is the largest signed 64-bit value, so there is no number one above it to
    // continue from.
    ASSERT_EQ(db.exec("INSERT INTO ask_orders (id) VALUES (5); INSERT INTO transactions (id) VALUES "
                      "(9223372036854775807)"),
              "");
    // A mark that shows whether the contract counter is touched after the transaction id is
    // refused.
    next_player_contract_id.store(77);
    DbResult read = db_initialize_application_ids(state);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "invalid transaction id watermark");
    // Returned, not logged: the caller logs its own line.
    EXPECT_EQ(log.count_containing("watermark"), 0);
    // The counters ahead of the refused one are already stored: 1 + 1 for players and
    // subscriptions, 5 + 1 for ask orders, and 1 for the empty bid orders.
    EXPECT_EQ(next_player_id.load(), 2);
    EXPECT_EQ(next_subscription_id.load(), 2);
    EXPECT_EQ(next_ask_order_id.load(), 6);
    EXPECT_EQ(next_bid_order_id.load(), 1);
    EXPECT_EQ(next_transaction_id.load(), 0);
    EXPECT_EQ(next_player_contract_id.load(), 77);
    // The counter left unset hands out no id.
    EXPECT_EQ(allocate_transaction_id(), transaction_id(0));
    EXPECT_EQ(next_transaction_id.load(), 0);
}

TEST_F(DbIds, ObjectCountersPassStoredRowsButNeverGoBack) {
    // The type rows come first because the object rows refer to them. The two huge ids are 2^62 +
    // 3 and 2^62 + 1; the raise passes over them, so the blocks count from 5.
    ASSERT_EQ(db.exec("INSERT INTO block_types (id, name) VALUES (1, 'Wall');"
                      "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
                      "(5, 1, 1, 0, 0, 0, 0, 0), (4611686018427387907, 1, NULL, 1, 0, 0, 0, 0);"
                      "INSERT INTO entity_types (id, name) VALUES (1, 'Cow');"
                      "INSERT INTO entities (id, entity_type, x, y, health) VALUES (9, 1, 0, 0, 100), "
                      "(4611686018427387905, 1, 0, 0, 100);"
                      "INSERT INTO item_types (id, name) VALUES (1, 'Wood');"
                      "INSERT INTO item_stacks (id, item_type, count, state) VALUES (12, 1, 3, 0);"
                      "INSERT INTO task_types (id, name) VALUES (1, 'WalkTask');"
                      "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) VALUES "
                      "(4, 1, 1, 1, 0, 0);"),
              "");
    // The largest ordinary entity id is 9, which asks for 10. The counter already stands at 50 and
    // must stay there.
    next_entity_id.store(50);
    DbResult raised = db_raise_object_id_watermarks(state);
    ASSERT_TRUE(raised.ok) << raised.error;
    EXPECT_EQ(next_block_id.load(), 6u);
    EXPECT_EQ(next_entity_id.load(), 50u);
    EXPECT_EQ(next_item_id.load(), 13u);
    EXPECT_EQ(next_task_id.load(), 5u);
    EXPECT_TRUE(log.has("db object IDs raised next_block=6 next_entity=50 next_item=13 next_task=5")) << log.dump();

    // Without rows the counters keep their values.
    ASSERT_EQ(db.exec("TRUNCATE blocks, entities, item_stacks, tasks CASCADE"), "");
    ASSERT_TRUE(db_raise_object_id_watermarks(state).ok);
    EXPECT_EQ(next_block_id.load(), 6u);
    EXPECT_EQ(next_item_id.load(), 13u);
}

TEST_F(DbIds, ReadFailuresAreReturned) {
    // The terms table goes first, since a plain DROP TABLE is refused while another table's
    // foreign key points at it.
    ASSERT_EQ(db.exec("DROP TABLE player_contract_terms; DROP TABLE player_contracts"), "");
    DbResult read = db_initialize_application_ids(state);
    EXPECT_FALSE(read.ok);
    // The error is the statement's label followed by the server's own text. Only the start is
    // compared.
    EXPECT_TRUE(read.error.starts_with("read.id_watermarks failed: ERROR:  relation \"player_contracts\"")) << read.error;
    ASSERT_EQ(db.exec("DROP TABLE tasks"), "");
    read = db_raise_object_id_watermarks(state);
    EXPECT_TRUE(read.error.starts_with("read.object_id_watermarks failed: ERROR:  relation \"tasks\"")) << read.error;
    // After the failed read the block counter still holds the 1 from SetUp.
    EXPECT_EQ(next_block_id.load(), 1u);
}

}  // namespace
