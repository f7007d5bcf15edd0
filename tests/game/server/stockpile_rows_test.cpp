// The rows of stockpiles against the real test database: the writes and their statements, the
// deferral in pipeline mode, the start-up read with its recount and write-back, and a rolled
// back batch that marks the live stockpile again.
#include <gtest/gtest.h>

#include "game/id_counters.h"
#include "game/server/stockpile_rows.h"
#include "tests/game/server/db_test_support.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using db_test::DbFixture;
using db_test::Session;

// Runs the stockpile row functions against a migrated test database and checks three things: the
// rows that result, the logged statements and the state left in memory. Without db_async_start a
// write runs at once and its result tells whether the statement worked. After it, upserts and slot
// writes outside the frame flush only mark the registered stockpile dirty, while those inside the
// flush join a batch that db_async_sync_frame closes and pump_until waits for. The world is reset
// around each test because stockpiles_by_id, the dirty queues and the id counter are global.
class StockpileRows : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        connect_and_migrate(state);
    }
    void TearDown() override {
        DbFixture::TearDown();
        test_support::reset_test_world();
    }

    // The end tile is exclusive: from {-2, 5} to {1, 7} is 3 by 2 tiles, so the capacity is 6. The
    // stockpile returned is not registered; a test that needs it in stockpiles_by_id puts it there
    // itself.
    static Stockpile make(u64 id, world_tile start, world_tile end) {
        Stockpile stockpile;
        stockpile.id = stockpile_id(id);
        stockpile.owner_id = player_id(1);
        stockpile.start = start;
        stockpile.end = end;
        stockpile.capacity = stockpile_slot_count(&stockpile);
        init_stockpile_slots(stockpile);
        return stockpile;
    }
    // Slots lie row by row, so with start {-2, 5} and a width of 3 the tile {0, 6} is slot 1 * 3 +
    // 2 = 5. The recount keeps the stockpile's current count in step with the slot just changed.
    // The tile must lie inside the rectangle, since the index is not checked here.
    static void put(Stockpile& stockpile, world_tile pos, ITEM_SLOT_STATE state, u64 item) {
        ItemSlot& slot = stockpile.item_slots.slots[size_t(stockpile_slot_index(&stockpile, pos))];
        slot.state = state;
        slot.stack_id = item_id(item);
        stockpile_recount_slots(&stockpile);
    }
    // Puts the whole table into one string, ordered by id so that it can be compared. An empty
    // table gives an empty string.
    std::string stockpile_rows() const {
        return value(
            "SELECT string_agg(concat_ws(' ', id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity), ';' "
            "ORDER BY id) FROM stockpiles");
    }
    // Ordering by y before x lists the rows of a stockpile in the order of its slot indices.
    std::string slot_rows() const {
        return value(
            "SELECT string_agg(concat_ws(' ', stockpile_id, x, y, item_id, state), ';' ORDER BY stockpile_id, y, x) "
            "FROM stockpile_slots");
    }
};

TEST_F(StockpileRows, SynchronousWritesCarryEveryColumn) {
    Stockpile stockpile = make(4, world_tile(-2, 5), world_tile(1, 7));
    put(stockpile, world_tile(-2, 5), ITEM_SLOT_STATE::RESERVED, 0);
    put(stockpile, world_tile(0, 6), ITEM_SLOT_STATE::OCCUPIED, 31);

    DbStockpileCreate created = db_create_stockpile(state, stockpile);
    ASSERT_TRUE(created.ok) << created.error;
    EXPECT_EQ(created.id, stockpile_id(4));
    // The last two numbers are the current count and the capacity. A reserved slot counts like an
    // occupied one, so the count is 2 although only one slot holds an item.
    EXPECT_EQ(stockpile_rows(), "4 1 -2 5 1 7 2 6");
    EXPECT_TRUE(log.has(
        "upsert.stockpiles sql=\"INSERT INTO stockpiles(id, owner_id, start_x, start_y, end_x, end_y, \"current\", "
        "capacity) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET owner_id = "
        "EXCLUDED.owner_id, start_x = EXCLUDED.start_x, start_y = EXCLUDED.start_y, end_x = EXCLUDED.end_x, end_y = "
        "EXCLUDED.end_y, \"current\" = EXCLUDED.\"current\", capacity = EXCLUDED.capacity\" params=id=4 owner=1 "
        "start={-2, 5} end={1, 7} current=2 capacity=6"))
        << log.dump();
    EXPECT_EQ(log.count_starting("upsert.stockpiles ok rows=1 "), 1);
    // The upsert leaves the flags to the frame flush.
    EXPECT_FALSE(stockpile.db_saved);

    // The replacement first deletes the stored slots of this stockpile, then upserts one row for
    // each slot in use. The four free slots get no row.
    ASSERT_TRUE(db_replace_stockpile_slots(state, stockpile).ok);
    EXPECT_EQ(slot_rows(), "4 -2 5 0 2;4 0 6 31 4");
    EXPECT_TRUE(log.has("replace.stockpile_slots sql=\"DELETE FROM stockpile_slots WHERE stockpile_id = $1\" "
                        "params=stockpile_id=4"));
    EXPECT_TRUE(log.has("upsert.stockpile_slots sql=\"INSERT INTO stockpile_slots(stockpile_id, x, y, item_id, "
                        "state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (stockpile_id, x, y) DO UPDATE SET item_id = "
                        "EXCLUDED.item_id, state = EXCLUDED.state\" params=stockpile_id=4 pos={0, 6} item=31 state=4"))
        << log.dump();
    EXPECT_EQ(log.count_starting("replace.stockpile_slots ok rows=2 "), 1) << log.dump();

    // A slot that became free loses its row; an upsert of a single slot changes it in place.
    put(stockpile, world_tile(-2, 5), ITEM_SLOT_STATE::NONE, 0);
    ASSERT_TRUE(db_replace_stockpile_slots(state, stockpile).ok);
    EXPECT_EQ(slot_rows(), "4 0 6 31 4");
    // This is a copy, so the live slot still holds item 31. The row that changes to 32 therefore
    // comes from the argument and not from the stockpile in memory.
    ItemSlot changed = stockpile.item_slots.slots[size_t(stockpile_slot_index(&stockpile, world_tile(0, 6)))];
    changed.stack_id = item_id(32);
    ASSERT_TRUE(db_upsert_stockpile_slot(state, stockpile.id, changed).ok);
    EXPECT_EQ(slot_rows(), "4 0 6 32 4");

    // With no slot in use the replacement leaves no slot row.
    put(stockpile, world_tile(0, 6), ITEM_SLOT_STATE::NONE, 0);
    ASSERT_TRUE(db_replace_stockpile_slots(state, stockpile).ok);
    EXPECT_EQ(slot_rows(), "");
    EXPECT_EQ(log.count_starting("replace.stockpile_slots ok rows=0 "), 1);

    // The delete takes the slot rows with it.
    put(stockpile, world_tile(0, 6), ITEM_SLOT_STATE::OCCUPIED, 33);
    ASSERT_TRUE(db_replace_stockpile_slots(state, stockpile).ok);
    ASSERT_TRUE(db_delete_stockpile(state, stockpile.id).ok);
    EXPECT_TRUE(log.has("delete.stockpiles sql=\"DELETE FROM stockpiles WHERE id = $1\" params=id=4"));
    EXPECT_EQ(stockpile_rows(), "");
    EXPECT_EQ(slot_rows(), "");

    // A failing statement reports its error text.
    Stockpile orphan = make(5, world_tile(0, 0), world_tile(1, 1));
    // Stockpile 5 was never created, so its slot row has no parent and the foreign key refuses it.
    // The delete before it matches nothing and succeeds, which is why the error names the upsert.
    put(orphan, world_tile(0, 0), ITEM_SLOT_STATE::OCCUPIED, 1);
    DbResult refused = db_replace_stockpile_slots(state, orphan);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("upsert.stockpile_slots failed: ")) << refused.error;
}

TEST_F(StockpileRows, PipelinedWritesOutsideTheFlushOnlyFlag) {
    ASSERT_TRUE(db_async_start(state)) << log.dump();
    Stockpile& registered = stockpiles_by_id[stockpile_id(2)] = make(2, world_tile(0, 0), world_tile(2, 1));
    // Also a copy: slot 0 of the registered stockpile stays free, which the number of statements
    // further down relies on.
    ItemSlot slot = registered.item_slots.slots[0];
    slot.state = ITEM_SLOT_STATE::RESERVED;

    struct Case {
        const char* name;
        stockpile_id id;
        bool ok;
        bool flagged;
    } slot_cases[] = {
        {"registered stockpile", stockpile_id(2), true, true},
        {"unregistered id", stockpile_id(3), false, false},
    };
    for (const Case& c : slot_cases) {
        // The flag and the queue are both cleared before each case, so that what is found
        // afterwards comes from this call alone.
        registered.db_dirty = false;
        (void)db_take_dirty_queues();
        DbResult result = db_upsert_stockpile_slot(state, c.id, slot);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        // An unregistered id gives a failed result with no error text, as no statement was sent
        // that the database could refuse.
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_EQ(registered.db_dirty, c.flagged) << c.name;
        EXPECT_EQ(db_take_dirty_queues().stockpile_ids.size(), c.flagged ? 1u : 0u) << c.name;
    }

    // Upsert and creation flag the stockpile once, whatever the number of calls.
    registered.db_dirty = false;
    ASSERT_TRUE(db_upsert_stockpile(state, registered).ok);
    DbStockpileCreate created = db_create_stockpile(state, registered);
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.id, stockpile_id(2));
    EXPECT_EQ(db_take_dirty_queues().stockpile_ids, std::vector<stockpile_id>{stockpile_id(2)});
    // The calls so far have only marked the stockpile; no statement is waiting in the pipeline.
    EXPECT_EQ(state.unsynced_count, 0);

    // The delete is never deferred.
    ASSERT_TRUE(db_delete_stockpile(state, stockpile_id(2)).ok);
    EXPECT_EQ(state.unsynced_count, 1);

    // Inside the flush every write joins the batch: the row and its slots.
    state.frame_flush_active = true;
    registered.item_slots.slots[1].state = ITEM_SLOT_STATE::OCCUPIED;
    registered.item_slots.slots[1].stack_id = item_id(8);
    stockpile_recount_slots(&registered);
    ASSERT_TRUE(db_upsert_stockpile(state, registered).ok);
    ASSERT_TRUE(db_replace_stockpile_slots(state, registered).ok);
    state.frame_flush_active = false;
    // The four statements are the earlier delete, the upsert of the stockpile, the delete that
    // starts the slot replacement and the upsert of slot 1, the only slot in use. They run in that
    // order, so the row removed by the first is there again at the end.
    EXPECT_EQ(state.unsynced_count, 4);
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(pump_until(state, [&] { return db_pending_count(state) == 0; })) << log.dump();
    EXPECT_EQ(stockpile_rows(), "2 1 0 0 2 1 1 2");
    EXPECT_EQ(slot_rows(), "2 1 0 8 4");
}

TEST_F(StockpileRows, StartUpReadRegistersRecountsAndWritesBack) {
    // The seed rows get a session of their own because the replication role set below holds for
    // the whole session. It switches off the foreign key check, and the connection under test must
    // keep that check.
    Session seed(db.url());
    ASSERT_TRUE(seed.ok());
    // Stored counts that disagree with the slots, a reversed rectangle, a slot row outside its
    // rectangle and one whose stockpile has no row (the cascade's key is switched off for it).
    ASSERT_EQ(seed.exec("INSERT INTO stockpiles VALUES (3, 1, 10, 20, 13, 22, 99, 42), (9, 0, 5, 5, 3, 8, 0, 6);"
                        "INSERT INTO stockpile_slots VALUES (3, 12, 21, 77, 4), (3, 10, 20, 0, 2), (3, 13, 21, 0, 4);"
                        "SET session_replication_role = replica;"
                        "INSERT INTO stockpile_slots VALUES (5, 0, 0, 0, 4);"),
              "");
    // Cleared so that the warnings and counts below come from the read alone.
    log.clear();

    DbResult read = db_read_stockpiles(state);
    ASSERT_TRUE(read.ok) << read.error;
    // One past the highest id read, 9, so that a new stockpile cannot take a stored id.
    EXPECT_EQ(next_stockpile_id.load(), 10u);
    ASSERT_EQ(stockpiles_by_id.size(), 2u);

    Stockpile* three = get_stockpile(stockpile_id(3));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->owner_id, player_id(1));
    EXPECT_EQ(three->start, world_tile(10, 20));
    EXPECT_EQ(three->end, world_tile(13, 22));
    // The occupied slot and the reserved one are counted; the slot row outside the rectangle is
    // not.
    EXPECT_EQ(three->current, 2);
    EXPECT_EQ(three->capacity, 6);
    // The corrected row has already been written by the read itself, so nothing is left for the
    // next frame flush.
    EXPECT_FALSE(three->db_dirty);
    EXPECT_TRUE(three->db_saved);
    ASSERT_EQ(three->item_slots.slots.size(), 6u);
    struct SlotCase {
        size_t index;
        world_tile pos;
        ITEM_SLOT_STATE state;
        // Every tile has a slot whether or not a row was stored for it. Tile {12, 21} lands at (21
        // - 20) * 3 + (12 - 10) = 5.
        u64 item;
    } slots[] = {
        {0, {10, 20}, ITEM_SLOT_STATE::RESERVED, 0}, {1, {11, 20}, ITEM_SLOT_STATE::NONE, 0},
        {2, {12, 20}, ITEM_SLOT_STATE::NONE, 0},     {3, {10, 21}, ITEM_SLOT_STATE::NONE, 0},
        {4, {11, 21}, ITEM_SLOT_STATE::NONE, 0},     {5, {12, 21}, ITEM_SLOT_STATE::OCCUPIED, 77},
    };
    for (const SlotCase& c : slots) {
        const ItemSlot& slot = three->item_slots.slots[c.index];
        EXPECT_EQ(slot.pos, c.pos) << c.index;
        EXPECT_EQ(slot.index, s64(c.index));
        EXPECT_EQ(slot.state, c.state) << c.index;
        EXPECT_EQ(u64(slot.stack_id), c.item) << c.index;
        EXPECT_EQ(slot.owner, make_stockpile_owner(3)) << c.index;
        EXPECT_EQ(slot.pool_index, -1) << c.index;
    }
    Stockpile* nine = get_stockpile(stockpile_id(9));
    ASSERT_NE(nine, nullptr);
    EXPECT_EQ(nine->capacity, 0);
    EXPECT_TRUE(nine->item_slots.slots.empty());
    BestStockpile best = find_best_stockpile();
    ASSERT_TRUE(best.found);
    EXPECT_EQ(best.id, stockpile_id(3));

    // Corrected counts are written back; the slot rows stay as stored.
    EXPECT_EQ(stockpile_rows(), "3 1 10 20 13 22 2 6;9 0 5 5 3 8 0 0");
    // The list is compared whole, so the slot row outside its rectangle must be dropped without a
    // warning.
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  "read.stockpile_slots: stockpile 3 slot {12, 21} references item 77 before item persistence is "
                  "available.",
                  "read.stockpile_slots: slot references missing stockpile id=5; skipping.",
              }));
    EXPECT_TRUE(log.has("read.stockpiles sql=\"SELECT id, owner_id, start_x, start_y, end_x, end_y, \"current\", "
                        "capacity FROM stockpiles ORDER BY id\""));
    EXPECT_TRUE(log.has("read.stockpile_slots sql=\"SELECT stockpile_id, x, y, item_id, state FROM stockpile_slots "
                        "ORDER BY stockpile_id, y, x\""));
    EXPECT_EQ(log.count_starting("read.stockpiles ok rows=2 "), 1);
    // All four stored slot rows are counted as read, including the two that were not used.
    EXPECT_EQ(log.count_starting("read.stockpile_slots ok rows=4 "), 1);
}

TEST_F(StockpileRows, FailedSlotReadKeepsTheStockpilesAsTheirRowsSay) {
    ASSERT_EQ(db.exec("INSERT INTO stockpiles VALUES (6, 1, 0, 0, 2, 2, 3, 4)"), "");
    ASSERT_EQ(db.exec("DROP TABLE stockpile_slots"), "");
    // The stockpiles are read and registered before their slots, so the missing slot table makes
    // the result fail but leaves stockpile 6 in memory.
    DbResult read = db_read_stockpiles(state);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.error.starts_with("read.stockpile_slots failed: ")) << read.error;
    Stockpile* six = get_stockpile(stockpile_id(6));
    ASSERT_NE(six, nullptr);
    // No recount happens after the failed read. With four empty slots it would give 0, and writing
    // that back would lose the stored 3.
    EXPECT_EQ(six->current, 3);
    EXPECT_EQ(six->item_slots.slots.size(), 4u);
    EXPECT_EQ(next_stockpile_id.load(), 7u);
    EXPECT_EQ(stockpile_rows(), "6 1 0 0 2 2 3 4");
}

TEST_F(StockpileRows, RefusedRowsKeepTheirIdsUsed) {
    // One row has a negative id and the other would need 2000 * 2000 = 4,000,000 slots. Both are
    // left out, yet the read as a whole succeeds.
    ASSERT_EQ(db.exec("INSERT INTO stockpiles VALUES (-4, 1, 0, 0, 1, 1, 0, 1), (12, 1, 0, 0, 2000, 2000, 0, 1)"), "");
    DbResult read = db_read_stockpiles(state);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(stockpiles_by_id.empty());
    // The refused id 12 still moves the counter to 13. If 12 were given out again, the new
    // stockpile's upsert would conflict with the stored row and overwrite it.
    EXPECT_EQ(next_stockpile_id.load(), 13u);
}

// A batch that the database rolls back marks a registered stockpile for the next frame flush
// (which writes it as it is then) instead of sending the old statement again.
TEST_F(StockpileRows, RolledBackUpsertMarksTheLiveStockpile) {
    ASSERT_TRUE(db_async_start(state)) << log.dump();
    // Added through the test's own connection, so that a write which passes in memory fails only
    // when the database runs the batch.
    ASSERT_EQ(db.exec("ALTER TABLE stockpiles ADD CONSTRAINT small CHECK (capacity < 100)"), "");
    Stockpile& live = stockpiles_by_id[stockpile_id(7)] = make(7, world_tile(0, 0), world_tile(1, 1));
    // Stockpile 8 is never entered in stockpiles_by_id, so the rollback finds no live object for
    // it.
    Stockpile gone = make(8, world_tile(0, 0), world_tile(1, 1));

    state.frame_flush_active = true;
    // Only this capacity breaks the constraint. Stockpile 8 has capacity 1 and is valid, but it
    // shares the batch and is rolled back with it.
    live.capacity = 500;
    ASSERT_TRUE(db_upsert_stockpile(state, live).ok);
    ASSERT_TRUE(db_upsert_stockpile(state, gone).ok);
    state.frame_flush_active = false;
    (void)db_take_dirty_queues();
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(pump_until(state, [&] { return log.count_starting("db pipeline batch rolled back") > 0; }))
        << log.dump();

    EXPECT_TRUE(live.db_dirty);
    // The queue was emptied before the sync, so this id can only come from the handling of the
    // rollback.
    EXPECT_EQ(db_take_dirty_queues().stockpile_ids, std::vector<stockpile_id>{stockpile_id(7)});
    EXPECT_EQ(log.count_starting("db pipeline requeued upsert.stockpiles id=7 "), 0) << log.dump();
    // A stockpile that is no longer registered has nothing to mark: its statement goes again.
    EXPECT_EQ(log.count_starting("db pipeline requeued upsert.stockpiles id=8 "), 1) << log.dump();
    // The one statement that waits is the repeated upsert of stockpile 8; stockpile 7 waits for
    // the next flush instead.
    EXPECT_EQ(state.unsynced_count, 1);
}

}  // namespace
