// The item_stacks and item_slots rows: the upsert and delete on a real database, synchronous and
// in the frame batch, their failures and deferral, and the chunk read with its owner kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include "game/block/exchange.h"
#include "game/block/workshop.h"
#include "game/entity/brimlet.h"
#include "game/id_counters.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/server/item_rows.h"
#include "tests/game/server/row_test_world.h"

namespace {

using db_test::RowFixture;

// put() makes live stacks for the writes and insert() makes stored rows for the read. An item is
// always two rows, a stack and the slot that says where it lies, so the helpers check both tables.
class ItemRows : public RowFixture {
public:
    void SetUp() override {
        RowFixture::SetUp();
        set_item_pool_whole_validation(true);
        chunk = test_support::add_test_chunk(chunk_key(0, 0), g1);
    }

    // A new stack on the ground of the group (not written); its record.
    static ItemStack* put(Type kind, s64 count, world_tile tile, player_id player = 1) {
        // The stack is created with id 0 and the record is fetched again under the id in the
        // result, so callers get the pool's record and not the local one. A refused attach gives
        // null, which callers must check.
        ItemSpawnResult result =
            attach_item_to_owner(make_chunk_group_owner(1), create_item_stack(kind, count, 0, player), tile, false);
        return result.ok ? get_item(result.id) : nullptr;
    }
    std::string stack_row(u64 id) const {
        return value(format("SELECT concat_ws('|', owner_id, item_type, count, state) FROM item_stacks WHERE id = %", id));
    }
    // The order is kind|key|x|y|index|state: 1|1|3|4|0|4 is a slot of chunk group 1 at tile {3,
    // 4}, index 0, state 4.
    std::string slot_row(u64 id) const {
        return value(format(
            "SELECT concat_ws('|', owner_kind, owner_key, x, y, slot_index, state) FROM item_slots WHERE stack_id = %",
            id));
    }
    // Stacks, then slots, as in 1/1; one string shows a stack or a slot left without its partner.
    std::string counts() const {
        return value("SELECT (SELECT count(*) FROM item_stacks) || '/' || (SELECT count(*) FROM item_slots)");
    }
    // Throws for a class whose name is not in the seeded map, so it cannot be used after a test
    // erases that name.
    s64 type_id(Type type) const { return state.item_types.ids.at(std::string(type.name())); }

    // One stored stack with its slot, put there by hand.
    void insert(s64 id, s64 type, s64 kind, s64 key, s64 x, s64 y, s64 slot_state = 4, s64 stack_state = 0) {
        // The stack goes in first, because the slot refers to it by stack_id. Owner 1, count 3 and
        // slot index 0 are fixed, and the read test relies on them.
        ASSERT_EQ(db.exec(format("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES (%, 1, %, 3, %)",
                                 id, type, stack_state)),
                  "");
        ASSERT_EQ(db.exec(format("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) "
                                 "VALUES (%, %, %, %, %, 0, %)",
                                 id, kind, key, x, y, slot_state)),
                  "");
    }

    Chunk* chunk = nullptr;
};

TEST_F(ItemRows, UpsertWritesBothRowsAndTheDeleteTakesTheSlotWithIt) {
    ItemStack* stack = put(type_of<Log>(), 5, world_tile(3, 4));
    ASSERT_NE(stack, nullptr);
    // RESERVED is stored as 2, the last field of the stack row below.
    stack->state = ITEM_STATE::RESERVED;
    u64 id = u64(stack->id);

    DbResult written = db_upsert_item(state, stack);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(stack_row(id), format("1|%|5|2", type_id(type_of<Log>())));
    EXPECT_EQ(slot_row(id), "1|1|3|4|0|4");
    EXPECT_EQ(log.count_containing(format("upsert.item_stacks sql=\"INSERT INTO item_stacks(id, owner_id, item_type, "
                                          "count, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO UPDATE SET "
                                          "owner_id = EXCLUDED.owner_id, item_type = EXCLUDED.item_type, count = "
                                          "EXCLUDED.count, state = EXCLUDED.state\" params=stack=% type=Log count=5 "
                                          "state=2",
                                          id)),
              1)
        << log.dump();
    EXPECT_EQ(log.count_containing(format("params=stack=% owner=CHUNK_GROUP:1 pos={3, 4} state=4", id)), 1)
        << log.dump();
    EXPECT_EQ(log.count_starting("upsert.item_stacks ok rows=1 "), 1);
    EXPECT_EQ(log.count_starting("upsert.item_slots ok rows=1 "), 1);

    // One call with the stack id has to empty both tables.
    DbResult deleted = db_delete_item(state, id);
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_EQ(counts(), "0/0");
    EXPECT_TRUE(db_delete_item(state, 999).ok);  // no row: nothing to delete
}

TEST_F(ItemRows, TwiceInOneFlushLeavesOneRowOfEachWithTheLastValues) {
    // Both upserts below join one batch, so the second meets the row of the first through the ON
    // CONFLICT branch.
    enter_frame_flush();
    ItemStack* stack = put(type_of<Log>(), 5, world_tile(3, 4));
    ASSERT_NE(stack, nullptr);
    item_id id = stack->id;
    ASSERT_TRUE(db_upsert_item(state, stack).ok);
    stack->count = 9;
    // This moves the slot while the count above changed the stack, so each table has a new value
    // to show.
    ASSERT_TRUE(set_item_pos(id, world_tile(7, 8)));
    ASSERT_TRUE(db_upsert_item(state, get_item(id)).ok);
    // The write inside the flush clears the mark, so the stack is not due again in the next one.
    EXPECT_FALSE(get_item(id)->db_dirty);
    ASSERT_TRUE(settle()) << log.dump();

    EXPECT_EQ(counts(), "1/1");
    EXPECT_EQ(stack_row(u64(id)), format("1|%|9|0", type_id(type_of<Log>())));
    EXPECT_EQ(slot_row(u64(id)), "1|1|7|8|0|4");
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

TEST_F(ItemRows, FailuresWriteNothingAndDeferralOnlyMarks) {
    ItemStack* placed = put(type_of<Berry>(), 2, world_tile(1, 1));
    ASSERT_NE(placed, nullptr);
    ItemStack loose = create_item_stack(type_of<Log>(), 1, 99, 1);  // in no pool, so without a slot
    // The placed stack is already in the pool; only the lookup of its type for the row can fail
    // now.
    state.item_types.ids.erase("Berry");

    struct Case {
        ItemStack* stack;
        std::string error;
    };
    // Each case fails one check only: loose has a seeded type but no slot, placed has a slot but
    // no longer a seeded type.
    const Case cases[] = {
        {nullptr, "upsert.item_stacks: null stack"},
        {&loose, "upsert.item_stacks: missing slot stack=99"},
        {placed, "upsert.item_stacks: unknown item_type Berry (not seeded)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        DbResult written = db_upsert_item(state, c.stack);
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.error, c.error);
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
    }
    // In all three cases the failure comes before either table is touched.
    EXPECT_EQ(counts(), "0/0");

    // Pipelined outside the frame flush: flags only; the missing slot waits for the flush.
    ASSERT_TRUE(db_async_start(state));
    log.clear();
    // The same stack was refused above for its missing slot; now it is only marked and the call
    // succeeds.
    EXPECT_TRUE(db_upsert_item(state, &loose).ok);
    EXPECT_TRUE(loose.db_dirty);
    DbResult removed = db_delete_item(state, placed->id);
    EXPECT_TRUE(removed.ok);
    // The stack is still in the pool and merely flagged, so it is looked up with get_item_raw.
    EXPECT_TRUE(has_flag(get_item_raw(placed->id)->state, ITEM_STATE::DESTROYED));
    // A delete that has nothing to flag reports failure with an empty error, and nothing is logged
    // as an error.
    for (item_id gone : {placed->id, item_id(12345)}) {
        DbResult again = db_delete_item(state, gone);  // already DESTROYED, or no such stack
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, "");
    }
    EXPECT_EQ(db_pending_count(state), 0);
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

TEST_F(ItemRows, TheChunkReadAttachesEachStackToItsOwnerOrSkipsIt) {
    chunk_key key(-1, 2);  // tiles x -32..-1, y 64..95
    Chunk* read_chunk = test_support::add_test_chunk(key, g1);
    // Owners for the rows below: a standing workshop 501, a destroyed one 502 and an entity 601.
    // Rows that name 500, 600 or 700 point at nothing.
    Workshop workshop;
    workshop.id = 501;
    workshop.pos = world_tile(-20, 70);
    block_storage_add(read_chunk->blocks, workshop);
    Workshop burnt = workshop;
    burnt.id = 502;
    burnt.pos = world_tile(-21, 70);
    // A destroyed workshop is still in storage and registered, yet it must count as missing for
    // stack 44.
    burnt.state = BLOCK_STATE::DESTROYED;
    block_storage_add(read_chunk->blocks, burnt);
    // The read finds an owner by its id, so each block needs this entry as well as its place in
    // the chunk's storage.
    register_block_in_chunk(501, read_chunk);
    register_block_in_chunk(502, read_chunk);
    Brimlet carrier;
    carrier.id = 601;
    // A tile is 32 world units wide, so tile {-10, 80} becomes {-320, 2560}, which lies inside the
    // chunk.
    carrier.p = world_pos(-10 * 32, 80 * 32);
    entity_storage_add(g1->entities, carrier);
    register_entity_in_group(601, g1);
    ASSERT_EQ(db.exec("INSERT INTO item_types (id, name) VALUES (900, 'Ghost')"), "");

    s64 log_type = type_id(type_of<Log>());
    struct Case {
        s64 id, type, kind, key, x, y;
        bool loaded;
        const char* warning;  // empty: none
    };
    // The owner kinds stored here are 1 chunk group, 2 workshop, 3 entity, 4 stockpile and 5
    // exchange; 9 is none of them. Stacks 41 and 42 lie on opposite corners of the chunk, 51 and
    // 52 one tile beyond it.
    const Case cases[] = {
        {41, log_type, 1, 77, -32, 64, true, ""},  // a stale group id
        {42, log_type, 2, 500, -1, 95, false, "read.items: stack 42 references missing workshop owner=500 at {-1, 95}; skipping."},
        {43, log_type, 2, 501, -20, 70, true, ""},
        {44, log_type, 2, 502, -21, 70, false, "read.items: stack 44 references missing workshop owner=502 at {-21, 70}; skipping."},
        {45, log_type, 3, 600, -5, 80, false, "read.items: stack 45 references missing entity owner=600 at {-5, 80}; skipping."},
        {46, log_type, 3, 601, -10, 80, true, ""},
        {47, log_type, 4, 9, -6, 81, false, ""},  // no such stockpile: silent
        {48, log_type, 5, 700, -7, 82, false, "read.items: stack 48 references missing exchange owner=700 at {-7, 82}; skipping."},
        {49, log_type, 9, 3, -8, 83, false, "read.items: stack 49 has unsupported owner kind=9 key=3 at {-8, 83}; skipping."},
        {50, 900, 1, 1, -9, 84, false, "read.items: stack 50 at {-9, 84} has unknown item_type id=900; skipping."},
        {51, log_type, 1, 1, 0, 64, false, ""},   // the next chunk on x: not read
        {52, log_type, 1, 1, -1, 96, false, ""},  // the next chunk on y: not read
    };
    std::vector<std::string> warnings;
    for (const Case& c : cases) {
        // The slot is stored with state 2 instead of the default 4; the check below wants OCCUPIED
        // for each loaded slot all the same.
        insert(c.id, c.type, c.kind, c.key, c.x, c.y, 2);
        if (*c.warning) warnings.push_back(c.warning);
    }

    db_read_items_for_chunk(state, key, nullptr, true);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ItemStack* stack = get_item(c.id);
        EXPECT_EQ(stack != nullptr, c.loaded);
        if (!stack) continue;
        EXPECT_EQ(stack->count, 3);
        EXPECT_EQ(u64(stack->owner_id), 1u);
        EXPECT_EQ(stack->item_type, type_of<Log>());
        EXPECT_TRUE(stack->db_saved);
        // A loaded stack matches its row, so it must not be queued for writing.
        EXPECT_FALSE(stack->db_dirty || stack->dirty);
        ItemSlot* slot = get_item_slot(c.id);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->pos, world_tile(c.x, c.y));
        EXPECT_EQ(slot->state, ITEM_SLOT_STATE::OCCUPIED);
        // Stacks owned by the workshop and the entity also live in the pool of the chunk's group,
        // not in one of their own.
        EXPECT_EQ(u64(slot->pool_id), 1u);
    }
    // The stored key 77 is replaced by the group that the chunk belongs to now.
    EXPECT_EQ(get_item_owner(41).owner, make_chunk_group_owner(1));
    EXPECT_EQ(get_item_owner(43).owner, make_workshop_owner(501));
    EXPECT_EQ(get_item_owner(46).owner, make_entity_owner(601));

    std::vector<std::string> logged = log.warnings();
    // The query has no ORDER BY, so the rows and their warnings may come in any order; both lists
    // are sorted before the comparison.
    std::sort(logged.begin(), logged.end());
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(logged, warnings);
    EXPECT_EQ(log.count_containing(format("read.items sql=\"SELECT s.id, s.owner_id, s.item_type, s.count, s.state, "
                                          "sl.owner_kind, sl.owner_key, sl.x, sl.y, sl.slot_index, sl.state AS "
                                          "slot_state FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id "
                                          "WHERE sl.x >= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4\" "
                                          "params=chunk={-1, 2}")),
              1)
        << log.dump();
    // Of the twelve rows, 51 and 52 are out of bounds. Of the other ten, 41, 43 and 46 load and
    // seven are skipped, the silent 47 among them.
    EXPECT_EQ(log.count_containing(" chunk={-1, 2} loaded=3 skipped=7"), 1) << log.dump();
    EXPECT_TRUE(log.find_starting("read.items ok rows=10 ").size() > 0) << log.dump();
}

TEST_F(ItemRows, AReadStackRaisesTheItemIdCounterPastItsId) {
    next_item_id.store(10);
    insert(41, type_id(type_of<Log>()), 1, 1, 5, 5);
    // A prefetched result is consumed without a query of its own.
    PGconn* side = PQconnectdb(db.url().c_str());
    // The columns and the binary format match the reader's own query. The result stays valid after
    // PQfinish, as libpq results do not need their connection.
    PGresult* prefetched = PQexecParams(side,
                                        "SELECT s.id, s.owner_id, s.item_type, s.count, s.state, sl.owner_kind, "
                                        "sl.owner_key, sl.x, sl.y, sl.slot_index, sl.state AS slot_state FROM "
                                        "item_stacks s JOIN item_slots sl ON sl.stack_id = s.id",
                                        0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    PQfinish(side);
    db_read_items_for_chunk(state, chunk_key(0, 0), prefetched, false);
    EXPECT_NE(get_item(41), nullptr) << log.dump();
    // One past the id that was read, so that a new stack cannot take the id of a stored one.
    EXPECT_EQ(next_item_id.load(), 42u);
    // No query text in the log shows that the rows came from the prefetched result alone.
    EXPECT_EQ(log.count_starting("read.items sql="), 0);

    // Read again, the stack is live already: the add refuses it and it counts as skipped.
    db_read_items_for_chunk(state, chunk_key(0, 0), nullptr, true);
    EXPECT_EQ(log.count_containing(" chunk={0, 0} loaded=0 skipped=1"), 1) << log.dump();
}

}  // namespace
