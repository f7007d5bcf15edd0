// Stockpiles: the grid of one slot per tile, the capacity rule, the slot life cycle that the
// haul planner and the drops drive, and drops of several threads into one stockpile.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "game/id_counters.h"
#include "game/outbox.h"
#include "game/server/database_dirty.h"
#include "game/stockpile.h"
#include "tests/support/test_world.h"

namespace {

// Gives the tests a freshly reset world and helpers to register stockpiles and build slots.
// Stockpiles live in the global map stockpiles_by_id, and ids come from a global counter, so both
// would leak from test to test without the resets.
class StockpileTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::reset_test_world(); }
    // A test may install an outbox that reports a connected database. The defaults are put back so
    // that later tests do not start queueing changes for it.
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        test_support::reset_test_world();
    }

    // Returns the element inside the map, not the local. Functions that look a stockpile up by id
    // and those that take a pointer therefore work on the same object.
    Stockpile& add(world_tile start, world_tile end) {
        Stockpile stockpile = init_stockpile(player_id(1), start, end);
        stockpile_id id = stockpile.id;
        return stockpiles_by_id[id] = std::move(stockpile);
    }

    // Leaves owner and index at their defaults; stockpile_set_slot works out the index from pos
    // and fills in both.
    static ItemSlot slot_at(world_tile pos, ITEM_SLOT_STATE state, item_id stack = item_id(0)) {
        ItemSlot slot;
        slot.pos = pos;
        slot.stack_id = stack;
        slot.state = state;
        return slot;
    }
};

// The index is (y - start.y) * width + (x - start.x). For tile (12, 11) in this 3 by 2 grid that
// is 1 * 3 + 2 = 5. The start corner belongs to the rectangle, the end row and column do not.
TEST_F(StockpileTest, TileIndicesFollowTheRowMajorGrid) {
    Stockpile& stockpile = add(world_tile(10, 10), world_tile(13, 12));
    EXPECT_EQ(stockpile_width(&stockpile), 3);
    EXPECT_EQ(stockpile_height(&stockpile), 2);
    struct Case {
        world_tile tile;
        s64 index;
    } cases[] = {
        {{10, 10}, 0}, {{12, 10}, 2}, {{10, 11}, 3}, {{12, 11}, 5},
        {{13, 11}, -1},  // the end column is excluded
        {{9, 10}, -1},   {{10, 12}, -1}, {{10, 9}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stockpile_slot_index(&stockpile, c.tile), c.index) << c.tile.x << "," << c.tile.y;
        // The index is also the position in the slot vector. The guard keeps -1 from being
        // converted into a huge size_t.
        if (c.index >= 0) {
            EXPECT_EQ(stockpile.item_slots.slots[size_t(c.index)].pos, c.tile);
        }
    }
    EXPECT_EQ(stockpile_slot_index(nullptr, world_tile(10, 10)), -1);
    EXPECT_EQ(stockpile_width(nullptr), 0);
}

TEST_F(StockpileTest, CapacityIsTheSlotCountAndIdsComeFromTheCounter) {
    struct Case {
        const char* name;
        world_tile start, end;
        s64 capacity;
    } cases[] = {
        {"three by two", {10, 10}, {13, 12}, 6},
        {"one tile", {-3, -3}, {-2, -2}, 1},
        {"no width", {4, 4}, {4, 9}, 0},
        {"x reversed", {13, 10}, {10, 12}, 0},
        {"y reversed", {10, 12}, {13, 10}, 0},
        // The signed product of the two differences would be 6 here.
        {"both reversed", {13, 12}, {10, 10}, 0},
    };
    // The count starts at 1 after the world reset. Rectangles with no area take an id too, so the
    // six cases leave the counter at 7.
    u64 expected_id = 1;
    for (const Case& c : cases) {
        Stockpile stockpile = init_stockpile(player_id(7), c.start, c.end);
        EXPECT_EQ(u64(stockpile.id), expected_id++) << c.name;
        EXPECT_EQ(stockpile.owner_id, player_id(7)) << c.name;
        EXPECT_EQ(stockpile.capacity, c.capacity) << c.name;
        EXPECT_EQ(s64(stockpile.item_slots.slots.size()), c.capacity) << c.name;
        EXPECT_EQ(stockpile.current, 0) << c.name;
        for (size_t i = 0; i < stockpile.item_slots.slots.size(); ++i) {
            const ItemSlot& slot = stockpile.item_slots.slots[i];
            EXPECT_EQ(slot.owner, make_stockpile_owner(stockpile.id)) << c.name;
            EXPECT_EQ(slot.index, s64(i)) << c.name;
            EXPECT_EQ(slot.state, ITEM_SLOT_STATE::NONE) << c.name;
            EXPECT_EQ(slot.pool_index, -1) << c.name;
        }
    }
    EXPECT_EQ(next_stockpile_id.load(), expected_id);

    // Stored ids raise the counter past them; lower ones leave it alone.
    remember_stockpile_id(stockpile_id(9));
    // The order matters: 9 moves the counter from 7 to 10, and 3 must then not pull it back, or
    // ids already in use would be handed out again.
    remember_stockpile_id(stockpile_id(3));
    EXPECT_EQ(next_stockpile_id.load(), 10u);
}

// The rectangle is two tiles wide and one high, so two slots are enough to go from empty to full
// and back.
TEST_F(StockpileTest, SlotsAreReservedFilledAndFreedInTileOrder) {
    Stockpile& stockpile = add(world_tile(10, 10), world_tile(12, 11));
    stockpile_id id = stockpile.id;

    // Asking for the next tile claims nothing. The caller has to write a RESERVED slot, as below,
    // before the tile stops being offered.
    StockpileTile next = get_next_stockpile_tile(id);
    ASSERT_TRUE(next.found);
    EXPECT_EQ(next.tile, world_tile(10, 10));
    ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(next.tile, ITEM_SLOT_STATE::RESERVED)));
    // A reservation counts towards current just like a stored stack, so two haulers are not sent
    // to the same tile.
    EXPECT_EQ(stockpile.current, 1);
    next = get_next_stockpile_tile(id);
    ASSERT_TRUE(next.found);
    EXPECT_EQ(next.tile, world_tile(11, 10));
    EXPECT_TRUE(find_best_stockpile().found);

    // The drop replaces the reservation; the second tile is reserved: the stockpile is full.
    ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(world_tile(10, 10), ITEM_SLOT_STATE::OCCUPIED, item_id(44))));
    ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(world_tile(11, 10), ITEM_SLOT_STATE::RESERVED)));
    // Turning the reservation on the first tile into OCCUPIED keeps current at 1, and the new
    // reservation brings it to 2. Counting the replacement again would give 3, above the capacity.
    EXPECT_EQ(stockpile.current, stockpile.capacity);
    EXPECT_FALSE(get_next_stockpile_tile(id).found);
    EXPECT_FALSE(find_best_stockpile().found);
    // The slot passed in had neither owner nor index, so these values show that the stockpile sets
    // them on writing.
    const ItemSlot& written = stockpile.item_slots.slots[0];
    EXPECT_EQ(written.stack_id, item_id(44));
    EXPECT_EQ(written.owner, make_stockpile_owner(id));
    EXPECT_EQ(written.index, 0);

    // Taking the stack out frees its tile again.
    ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(world_tile(10, 10), ITEM_SLOT_STATE::NONE)));
    // Writing NONE over an occupied slot is how a tile is released: current goes from 2 to 1 and
    // the search offers the first tile again, ahead of later ones.
    EXPECT_EQ(stockpile.current, 1);
    next = get_next_stockpile_tile(id);
    ASSERT_TRUE(next.found);
    EXPECT_EQ(next.tile, world_tile(10, 10));
    BestStockpile best = find_best_stockpile();
    ASSERT_TRUE(best.found);
    EXPECT_EQ(best.id, id);

    // A tile outside the rectangle changes nothing.
    EXPECT_FALSE(stockpile_set_slot(&stockpile, slot_at(world_tile(12, 10), ITEM_SLOT_STATE::RESERVED)));
    EXPECT_FALSE(stockpile_set_slot(nullptr, slot_at(world_tile(10, 10), ITEM_SLOT_STATE::RESERVED)));
    EXPECT_EQ(stockpile.current, 1);
    // An id with no stockpile behind it gives a result that is not found.
    EXPECT_FALSE(get_next_stockpile_tile(stockpile_id(id + 100)).found);
}

TEST_F(StockpileTest, ReversedRectangleNeverOffersRoom) {
    // Tile (11, 11) lies between the two corners, yet a rectangle whose start is past its end has
    // no slots, so the write is refused too.
    Stockpile& reversed = add(world_tile(13, 12), world_tile(10, 10));
    EXPECT_FALSE(find_best_stockpile().found);
    EXPECT_FALSE(get_next_stockpile_tile(reversed.id).found);
    EXPECT_FALSE(stockpile_set_slot(&reversed, slot_at(world_tile(11, 11), ITEM_SLOT_STATE::RESERVED)));

    Stockpile& proper = add(world_tile(0, 0), world_tile(1, 1));
    BestStockpile best = find_best_stockpile();
    // Both stockpiles are in the map now; the one with zero capacity is passed over and does not
    // end the search.
    ASSERT_TRUE(best.found);
    EXPECT_EQ(best.id, proper.id);
}

TEST_F(StockpileTest, ARecordWithoutSlotsGetsThemOnFirstUse) {
    // The record has its rectangle and capacity but an empty slot list. The first search for a
    // tile must build the 2 by 2 slots before it can offer one.
    Stockpile bare;
    bare.id = stockpile_id(5);
    bare.start = world_tile(0, 0);
    bare.end = world_tile(2, 2);
    bare.capacity = 4;
    // The map receives a copy, so the new slots show up in the stored element and not in bare.
    Stockpile& stockpile = stockpiles_by_id[bare.id] = bare;
    StockpileTile next = get_next_stockpile_tile(stockpile_id(5));
    ASSERT_TRUE(next.found);
    EXPECT_EQ(next.tile, world_tile(0, 0));
    EXPECT_EQ(stockpile.item_slots.slots.size(), 4u);
}

TEST_F(StockpileTest, ASlotChangeFlagsTheStockpileOnceOnlyWithADatabase) {
    Stockpile& stockpile = add(world_tile(0, 0), world_tile(3, 1));
    ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(world_tile(0, 0), ITEM_SLOT_STATE::RESERVED)));
    EXPECT_FALSE(stockpile.db_dirty);
    EXPECT_TRUE(db_take_dirty_queues().stockpile_ids.empty());

    // Starts from the defaults and replaces one hook, so the others remain filled in.
    WorldOutbox connected = world_outbox_defaults();
    connected.database_connected = [] { return true; };
    install_world_outbox(connected);
    // Three successful writes, the first onto a tile that is already reserved, must leave a single
    // id in the queue. The db_dirty flag remembers that the stockpile is already waiting.
    for (s64 x = 0; x < 3; ++x)
        ASSERT_TRUE(stockpile_set_slot(&stockpile, slot_at(world_tile(x, 0), ITEM_SLOT_STATE::RESERVED)));
    EXPECT_TRUE(stockpile.db_dirty);
    EXPECT_EQ(db_take_dirty_queues().stockpile_ids, std::vector<stockpile_id>{stockpile.id});
}

// Worker units of different chunk groups drop into one stockpile in the same step.
TEST_F(StockpileTest, DropsFromSeveralThreadsAreAllCounted) {
    // Eight threads write 32 slots each. No two write the same slot, but they share current, so a
    // lost update would leave it below 256.
    constexpr s64 width = 32, height = 8;
    Stockpile& stockpile = add(world_tile(0, 0), world_tile(width, height));
    std::vector<std::thread> threads;
    for (s64 row = 0; row < height; ++row)
        threads.emplace_back([&stockpile, row] {
            for (s64 x = 0; x < width; ++x)
                (void)stockpile_set_slot(&stockpile, slot_at(world_tile(x, row), ITEM_SLOT_STATE::OCCUPIED,
                                                             item_id(u64(row * width + x + 1))));
        });
    // The count and the slots are read only after the joins, when no writer is left.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(stockpile.current, width * height);
    // Stack ids were chosen as index + 1: row 2, x 5 gives 2 * 32 + 5 + 1 = 70 in slot 69. A write
    // that landed in another thread's slot would break this.
    for (const ItemSlot& slot : stockpile.item_slots.slots) EXPECT_EQ(u64(slot.stack_id), u64(slot.index + 1));
}

}  // namespace
