// The periodic persistence passes on a real database: the block and entity sweeps, pipelined
// (they only flag and queue) and synchronous (they write rows), their log lines and failures,
// and the checkpoints of generated bushes with their cursor and their pause while the pipeline
// is busy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/block/bush.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/server/block_rows.h"
#include "game/server/persistence_passes.h"
#include "game/server/server.h"
#include "tests/game/server/db_test_support.h"
#include "tests/game/server/row_test_world.h"
#include "tests/support/test_world.h"

namespace {

constexpr player_id OWNER = 1;  // the development account of every migrated database
const chunk_key KEY_A(0, 0);
// Tiles of this chunk start at x = 32, so blocks placed in it need positions such as {32 + i, 3}.
const chunk_key KEY_B(1, 0);

// Each test gets a migrated database with seeded type ids, the server outbox, one active group and
// one chunk. The helpers put objects into that world; a test then calls a pass and reads its
// effect from the flags on the objects, the global dirty queues and the rows read back by SQL. The
// connection starts out synchronous, so a test that needs queueing calls pipeline() itself.
class PersistencePasses : public db_test::DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        connect_and_migrate(main_db);
        // The writers look up a class in these maps and refuse one that has no id, so both maps
        // must be filled before any row can be written.
        db_test::seed_type_table<BlockKinds>(db, "block_types", main_db.block_types);
        db_test::seed_type_table<EntityKinds>(db, "entity_types", main_db.entity_types);
        install_server_outbox();
        // The cursor outlives a single test. Without this reset a walk would start wherever the
        // previous test left it, and the expected cursor values would shift.
        set_generated_block_checkpoint_cursor(0);
        server_uptime = 100;
        group = &test_support::activate_group(1);
        chunk_a = test_support::add_test_chunk(KEY_A, group);
    }
    // Puts back the default outbox and closes the connection before the base fixture cleans up.
    // The test without a connection has already disconnected by then, so db_disconnect is called a
    // second time there.
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        db_disconnect(main_db);
        DbFixture::TearDown();
        test_support::reset_test_world();
    }

    // Switches main_db to pipelined mode for the rest of the test. ASSERT_TRUE can only be used in
    // a function returning void, which is why this helper reports nothing to its caller.
    void pipeline() { ASSERT_TRUE(db_async_start(main_db)); }

    // The default owner 0 makes a block world-owned. Such a block gets a row only with a generated
    // id, so a test that expects a row either passes OWNER or uses generated().
    template <class K>
    K* block(Chunk* chunk, u64 id, world_tile pos, player_id owner = 0) {
        return test_support::add_test_block<K>(chunk, id, pos, owner);
    }
    // A world-owned block with the generated id of its kind and tile.
    template <class K>
    K* generated(Chunk* chunk, world_tile pos) {
        // The id is computed from the kind and the tile alone, so two blocks of one kind need
        // different tiles to have different ids.
        return block<K>(chunk, u64(make_generated_block_id(type_of<K>(), pos)), pos);
    }
    // Fills a local record, adds it to the group's storage and registers its id with the group.
    // The returned pointer is the one storage hands back, not the address of the local record, so
    // flags a test sets through it are the ones the sweep sees.
    template <class K>
    K* entity(u64 id, player_id owner, world_pos p = world_pos(40, 40)) {
        K record;
        record.id = id;
        record.owner_id = owner;
        record.p = p;
        record.health = 50;
        K* stored = entity_storage_add(group->entities, record);
        register_entity_in_group(stored->id, group);
        return stored;
    }

    // Takes a snapshot of the global queue. The returned copy is built before the lock is
    // released, so a test can compare it without holding the mutex.
    static std::vector<block_id> queued_blocks() {
        std::lock_guard lock(dirty_queue_mutex);
        return dirty_block_ids;
    }
    static std::vector<entity_id> queued_entities() {
        std::lock_guard lock(dirty_queue_mutex);
        return dirty_entity_ids;
    }
    // Gives one "id:owner:generated" item per row in id order, for example "10:1:f". concat_ws
    // leaves out nulls, so without coalesce a world-owned row would lose its middle field; with it
    // the owner reads as -1.
    std::string block_rows() const {
        return value("SELECT string_agg(concat_ws(':', id, coalesce(owner_id, -1), generated), ',' ORDER BY id) "
                     "FROM blocks");
    }
    // Needs no coalesce, unlike block_rows(): a world-owned entity is expected to be stored with
    // owner 0, giving "id:0", while a world-owned block has a null owner.
    std::string entity_rows() const {
        return value("SELECT string_agg(concat_ws(':', id, owner_id), ',' ORDER BY id) FROM entities");
    }

    ChunkGroup* group = nullptr;
    Chunk* chunk_a = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Sweeps

TEST_F(PersistencePasses, BlockSweepWritesOwnedBlocksWhenForcedAndGeneratedOnesOnlyWhenFlagged) {
    // The field rows is both the return value of the sweep and the number in its log line. In
    // pipelined cases it counts objects left flagged for the flush, since no row exists yet.
    struct Case {
        const char* name;
        bool pipelined;
        bool force;
        s64 rows;
        const char* line;
    };
    const Case cases[] = {
        {"synchronous, forced", false, true, 3, "block.persist flush force=true rows=3"},
        {"synchronous, unforced", false, false, 2, "block.persist flush force=false rows=2"},
        {"pipelined, forced", true, true, 3, "block.persist flush force=true rows=3"},
        {"pipelined, unforced", true, false, 2, "block.persist flush force=false rows=2"},
    };
    // The synchronous cases come first: a connection stays pipelined once it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the world and empties the table, so ids 10 to 13 can be used again.
        // The group and chunk pointers must be taken anew after the reset.
        test_support::reset_test_world();
        group = &test_support::activate_group(1);
        chunk_a = test_support::add_test_chunk(KEY_A, group);
        ASSERT_EQ(db.exec("DELETE FROM blocks"), "");
        if (c.pipelined) pipeline();

        Wall* clean = block<Wall>(chunk_a, 10, {1, 1}, OWNER);
        Wall* flagged = block<Wall>(chunk_a, 11, {2, 1}, OWNER);
        // Owned and flagged, so only its DESTROYED state can keep it out of the sweep. The flag is
        // set directly and not through block_mark_persist_dirty, which leaves the queue to the two
        // blocks marked below.
        Wall* gone = block<Wall>(chunk_a, 12, {3, 1}, OWNER);
        gone->state = BLOCK_STATE::DESTROYED;
        gone->persist_dirty = true;
        // Generated and never flagged. It shows that force reaches owned blocks but not generated
        // ones, which would otherwise all get rows.
        Tree* standing = generated<Tree>(chunk_a, {4, 1});
        Bush* grown = generated<Bush>(chunk_a, {5, 1});
        Bush* ordinary = block<Bush>(chunk_a, 13, {6, 1});  // world-owned, counter id: no row ever
        ordinary->persist_dirty = true;
        block_mark_persist_dirty(flagged);
        block_mark_persist_dirty(grown);
        // Taken after the marking and before the sweep, so that the later comparison shows exactly
        // what the sweep itself added.
        const std::vector<block_id> before = queued_blocks();

        log.clear();
        // Forced, the count is wall 10, wall 11 and the flagged bush, which makes 3. Unforced,
        // wall 10 drops out because it is not flagged, which leaves 2.
        EXPECT_EQ(persist_dirty_blocks(c.force), c.rows);
        EXPECT_EQ(log.count_starting("block.persist flush"), 1) << log.dump();
        EXPECT_TRUE(log.has(c.line)) << log.dump();
        EXPECT_TRUE(log.errors().empty()) << log.dump();

        if (c.pipelined) {
            // Nothing is written: the objects wait flagged for the frame flush, each queued once.
            std::vector<block_id> expected = before;
            // Only the clean wall is new to the queue. The flagged wall and the bush were queued
            // when they were marked, and the sweep must not queue them again.
            if (c.force) expected.push_back(clean->id);
            EXPECT_EQ(queued_blocks(), expected);
            EXPECT_EQ(clean->persist_dirty, c.force);
            EXPECT_TRUE(flagged->persist_dirty);
            EXPECT_TRUE(grown->persist_dirty);
            EXPECT_EQ(block_rows(), "");
        } else {
            // Rows come back in id order and the generated id is larger than the counter ids, so
            // the bush is last, with owner -1 and generated t.
            std::string expected = c.force ? "10:1:f,11:1:f" : "11:1:f";
            EXPECT_EQ(block_rows(), format("%,%:-1:t", expected, s64(u64(grown->id))));
            EXPECT_FALSE(flagged->persist_dirty);
            EXPECT_FALSE(grown->persist_dirty);
            EXPECT_TRUE(flagged->db_saved);
            EXPECT_TRUE(grown->db_saved);
            EXPECT_EQ(clean->db_saved, c.force);
        }
        // These three hold in all four cases: the sweep neither flags the untouched tree nor
        // clears the flags of blocks it passes over.
        EXPECT_FALSE(standing->persist_dirty);
        EXPECT_TRUE(ordinary->persist_dirty);
        EXPECT_TRUE(gone->persist_dirty);
    }
}

TEST_F(PersistencePasses, EntitySweepWritesEligibleEntitiesAndLogsWhenForced) {
    // The cow has owner 0, so this bit in its id is all that makes it eligible. The pig below has
    // the same owner and a plain id, and is passed over.
    const u64 generated_cow = GENERATED_ID_BIT | 77;
    struct Case {
        const char* name;
        bool pipelined;
        bool force;
        bool flag_eligible;  // the unit and the generated cow start flagged
        s64 rows;
        const char* line;  // null: no sweep line
    };
    const Case cases[] = {
        {"synchronous, nothing dirty, unforced", false, false, false, 0, nullptr},
        {"synchronous, forced", false, true, false, 2, "entity.persist flush force=true rows=2"},
        {"nothing dirty, unforced", true, false, false, 0, nullptr},
        {"nothing dirty, forced", true, true, false, 2, "entity.persist flush force=true rows=2"},
        {"flagged, unforced", true, false, true, 2, "entity.persist flush force=false rows=2"},
    };
    // The synchronous cases come first: a connection stays pipelined once it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entities belong to the group, so only the group is made anew here. chunk_a is not
        // renewed and must not be used inside this loop.
        test_support::reset_test_world();
        group = &test_support::activate_group(1);
        ASSERT_EQ(db.exec("DELETE FROM entities"), "");
        if (c.pipelined) pipeline();

        Brimlet* unit = entity<Brimlet>(5, OWNER);
        Cow* cow = entity<Cow>(generated_cow, 0);
        Pig* wild = entity<Pig>(6, 0);  // owner 0, counter id: never written
        wild->persist_dirty = true;
        // Owned by a player and left unflagged, so a forced sweep would flag or write it if the
        // DESTROYED state were not checked.
        Brimlet* dead = entity<Brimlet>(7, OWNER);
        dead->lifecycle_state = ENTITY_STATE::DESTROYED;
        if (c.flag_eligible) {
            entity_mark_persist_dirty(unit);
            entity_mark_persist_dirty(cow);
        }
        // Differs from the 100 set in SetUp, so a last_persist_time of 250 can only come from the
        // sweep below.
        server_uptime = 250;

        log.clear();
        EXPECT_EQ(persist_dirty_entities(c.force), c.rows);
        if (c.line) {
            EXPECT_EQ(log.count_starting("entity.persist flush"), 1) << log.dump();
            EXPECT_TRUE(log.has(c.line)) << log.dump();
        } else {
            // An unforced sweep that finds nothing stays silent. A forced one logs its line even
            // with rows=0, as the failed-write test shows.
            EXPECT_EQ(log.count_starting("entity.persist"), 0) << log.dump();
        }
        EXPECT_TRUE(log.errors().empty()) << log.dump();
        EXPECT_TRUE(wild->persist_dirty);
        EXPECT_FALSE(dead->persist_dirty);

        if (c.pipelined) {
            // Marked by hand the unit comes first; the sweep visits cows before units.
            std::vector<entity_id> expected;
            // The queue keeps the order of marking. Entities flagged beforehand keep their places,
            // and the sweep adds no second entry for them.
            if (c.flag_eligible)
                expected = {entity_id(5), entity_id(generated_cow)};
            else if (c.force)
                expected = {entity_id(generated_cow), entity_id(5)};
            EXPECT_EQ(queued_entities(), expected);
            // Queueing is not saving: the time stamp and db_saved must stay untouched while the
            // row is still waiting for the flush.
            EXPECT_EQ(unit->last_persist_time, 0);
            EXPECT_FALSE(unit->db_saved);
            EXPECT_EQ(entity_rows(), "");
        } else {
            // The cow's row follows the unit's because its id is larger, although the sweep visits
            // cows first.
            EXPECT_EQ(entity_rows(), c.rows ? format("5:1,%:0", s64(generated_cow)) : "");
            EXPECT_FALSE(unit->persist_dirty);
            EXPECT_EQ(unit->db_saved, c.rows > 0);
            EXPECT_EQ(unit->last_persist_time, c.rows > 0 ? 250 : 0);
            EXPECT_EQ(cow->db_saved, c.rows > 0);
        }
    }
}

TEST_F(PersistencePasses, AWorldEntityWithoutAGeneratedIdIsNeverWritten) {
    Pig* wild = entity<Pig>(6, 0);
    // Synchronous mode has to come first, because pipeline() cannot be undone within the test.
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined);
        if (pipelined) pipeline();
        // Flagged and, in the first call, forced as well: neither is enough for a world entity
        // with a counter id. The return value false means that nothing was written or queued.
        wild->persist_dirty = true;
        EXPECT_FALSE(persist_entity_if_needed(*wild, true));
        EXPECT_FALSE(persist_entity_if_needed(*wild, false));
        EXPECT_TRUE(queued_entities().empty());
        EXPECT_FALSE(wild->db_saved);
    }
    EXPECT_EQ(entity_rows(), "");
}

// Runs on a synchronous connection, where a failure shows up inside the sweep itself. Both objects
// are owned and flagged, so they would be written if their type ids were known.
TEST_F(PersistencePasses, AFailedWriteLogsItsLineKeepsTheFlagsAndCountsNoRow) {
    Wall* wall = block<Wall>(chunk_a, 10, {1, 1}, OWNER);
    Brimlet* unit = entity<Brimlet>(5, OWNER);
    unit->persist_dirty = true;
    wall->persist_dirty = true;
    // Classes the database has no type id for: the writers refuse them before any statement.
    main_db.block_types.ids.erase("Wall");
    main_db.entity_types.ids.erase("Brimlet");

    log.clear();
    // The result counts successful writes only, so one eligible block that fails gives 0 and not
    // 1.
    EXPECT_EQ(persist_dirty_blocks(true), 0);
    EXPECT_EQ(persist_dirty_entities(true), 0);
    EXPECT_TRUE(log.has(format("block.persist failed id=10 type=Wall owner=1 pos=% error=upsert.blocks: unknown "
                               "block_type Wall (not seeded)",
                               wall->pos)))
        << log.dump();
    EXPECT_TRUE(log.has("entity.persist failed id=5 type=Brimlet owner=1 error=upsert.entities: unknown entity_type "
                        "Brimlet (not seeded)"))
        << log.dump();
    EXPECT_TRUE(log.has("block.persist flush force=true rows=0"));
    EXPECT_TRUE(log.has("entity.persist flush force=true rows=0"));
    // The flag has to survive a failure: an unforced sweep picks up only flagged objects, so
    // clearing it would lose the change until a forced sweep came along.
    EXPECT_TRUE(wall->persist_dirty);
    EXPECT_TRUE(unit->persist_dirty);
    EXPECT_FALSE(wall->db_saved);
    EXPECT_FALSE(unit->db_saved);
    EXPECT_EQ(unit->last_persist_time, 0);
}

TEST_F(PersistencePasses, WithoutAConnectionNothingRunsAndNothingIsLogged) {
    Wall* wall = block<Wall>(chunk_a, 10, {1, 1}, OWNER);
    Bush* bush = generated<Bush>(chunk_a, {2, 2});
    // Stamped at 1 s while the clock stands at 100 s, so the bush is long overdue and only the
    // missing connection holds the checkpoint back.
    bush->last_generated_checkpoint_time = 1;
    entity<Brimlet>(5, OWNER);
    db_disconnect(main_db);
    // Cleared after the disconnect, so that the check for an empty log covers the passes alone.
    log.clear();
    EXPECT_EQ(persist_dirty_blocks(true), 0);
    EXPECT_EQ(persist_dirty_entities(true), 0);
    EXPECT_EQ(checkpoint_generated_blocks(), 0);
    EXPECT_FALSE(persist_block_if_needed(*wall, true));
    EXPECT_TRUE(log.texts().empty()) << log.dump();
    EXPECT_FALSE(bush->persist_dirty);
    EXPECT_TRUE(queued_blocks().empty());
}

// ---------------------------------------------------------------------------------------------
// Generated-block checkpoints

TEST_F(PersistencePasses, CheckpointsMarkOnlyGrowingGeneratedBushesFiveSecondsAfterTheirStamp) {
    pipeline();
    struct Case {
        const char* name;
        Block* block;
        bool marked_at_five;
    };
    // The only block here that meets every condition: a generated id, the kind Bush, and a state
    // that is neither GROWN nor IDLE. Each of the others misses one of them.
    Bush* growing = generated<Bush>(chunk_a, {1, 1});
    Bush* grown = generated<Bush>(chunk_a, {2, 1});
    grown->bushstate = BUSH_STATE::GROWN;
    Bush* idle = generated<Bush>(chunk_a, {3, 1});
    idle->bushstate = BUSH_STATE::IDLE;
    Bush* ordinary = block<Bush>(chunk_a, 20, {4, 1});  // counter id: not the world's generated bush
    Tree* tree = generated<Tree>(chunk_a, {5, 1});
    IronOre* ore = generated<IronOre>(chunk_a, {6, 1});
    const Case cases[] = {
        {"growing bush", growing, true}, {"grown bush", grown, false}, {"idle bush", idle, false},
        {"bush with an ordinary id", ordinary, false}, {"tree", tree, false},
        {"iron ore", ore, false},
    };

    server_uptime = 100;
    EXPECT_EQ(checkpoint_generated_blocks(), 0);  // first sight: stamps only
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool generated_id = is_generated_block_id(c.block->id);
        // The first pass stamps every block with a generated id, even kinds that are never marked.
        // The ordinary bush keeps 0.
        EXPECT_EQ(c.block->last_generated_checkpoint_time, generated_id ? 100 : 0);
    }
    // 4.9 seconds after the stamp is too early; at 105 exactly 5 seconds have passed, and that
    // already counts as due.
    server_uptime = 104.9;
    EXPECT_EQ(checkpoint_generated_blocks(), 0);
    server_uptime = 105;
    log.clear();
    EXPECT_EQ(checkpoint_generated_blocks(), 1);
    // The cursor is 1 because the marked bush has index 0 and the walk stops just after it. The
    // total of 6 counts all live blocks, not only the candidates.
    EXPECT_TRUE(log.has("generated_block.checkpoint marked=1 cursor=1 total=6")) << log.dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.block->persist_dirty, c.marked_at_five);
    }
    // Marking renews the stamp, so the next interval runs from 105.
    EXPECT_EQ(growing->last_generated_checkpoint_time, 105);
    EXPECT_EQ(queued_blocks(), std::vector<block_id>{growing->id});

    // Later passes leave them all alone: the marked bush waits for its write, the rest never come.
    for (f64 t : {110.0, 200.0}) {
        server_uptime = t;
        EXPECT_EQ(checkpoint_generated_blocks(), 0);
    }
    EXPECT_EQ(queued_blocks(), std::vector<block_id>{growing->id});
    EXPECT_EQ(tree->last_generated_checkpoint_time, 100);
}

TEST_F(PersistencePasses, TwentyDueBushesAreMarkedEightPerPassFromTheCursorAndTheWalkWraps) {
    pipeline();
    // Chunk A: ten bushes (global indices 0-9), then three trees (10-12); chunk B: ten bushes
    // (13-22). Every one was stamped at 1 s.
    Chunk* chunk_b = test_support::add_test_chunk(KEY_B, group);
    std::vector<Bush*> bushes;
    for (s32 i = 0; i < 10; ++i) bushes.push_back(generated<Bush>(chunk_a, {i, 3}));
    for (s32 i = 0; i < 3; ++i) generated<Tree>(chunk_a, {i, 5})->last_generated_checkpoint_time = 1;
    for (s32 i = 0; i < 10; ++i) bushes.push_back(generated<Bush>(chunk_b, {32 + i, 3}));
    for (Bush* bush : bushes) bush->last_generated_checkpoint_time = 1;
    // Gives positions in the bushes vector, not global indices. The two agree for 0 to 9; from
    // there on the trees shift them, so bushes[10] has global index 13.
    auto marked = [&] {
        std::vector<size_t> out;
        for (size_t i = 0; i < bushes.size(); ++i)
            if (bushes[i]->persist_dirty) out.push_back(i);
        return out;
    };

    server_uptime = 10;
    log.clear();
    // All twenty bushes are 9 seconds past their stamp, so it is the limit of eight per pass that
    // ends this one.
    EXPECT_EQ(checkpoint_generated_blocks(), 8);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 8);
    EXPECT_TRUE(log.has("generated_block.checkpoint marked=8 cursor=8 total=23")) << log.dump();
    EXPECT_EQ(marked(), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Starting at 8, the pass takes bushes 8 and 9, steps over the trees at 10 to 12 and takes 13
    // to 18 in chunk B. That makes eight, and the cursor stops at 19.
    EXPECT_EQ(checkpoint_generated_blocks(), 8);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 19);  // just after chunk B's sixth bush
    EXPECT_EQ(marked().size(), 16u);

    // The flush has taken the queue and written the first three; five seconds later the pass
    // takes the last four from the cursor, wraps to the start for those three, and stops the
    // cursor after them.
    for (s32 i = 0; i < 3; ++i) dirty_flag_clear(bushes[size_t(i)]->persist_dirty);
    {
        std::lock_guard lock(dirty_queue_mutex);
        dirty_block_ids.clear();
    }
    // The first three bushes were stamped at 10 when they were marked, so 15 is the earliest time
    // at which they are due again.
    server_uptime = 15;
    log.clear();
    // The pass takes 19 to 22, then 0 to 2 after the wrap. Indices 3 to 18 are still flagged and
    // add nothing, so the count is 7 and the cursor rests after index 2.
    EXPECT_EQ(checkpoint_generated_blocks(), 7);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 3);
    EXPECT_TRUE(log.has("generated_block.checkpoint marked=7 cursor=3 total=23")) << log.dump();
    EXPECT_EQ(marked().size(), 20u);
    EXPECT_EQ(queued_blocks().size(), 7u);

    // All flagged: nothing is marked and the cursor stays.
    server_uptime = 30;
    EXPECT_EQ(checkpoint_generated_blocks(), 0);
    EXPECT_EQ(generated_block_checkpoint_cursor(), 3);
}

// Trees are never marked, so the cursor can change here only through the range rule. With three
// live blocks a cursor of 2 is kept, while 3 and 5 go to 0; with no live blocks any cursor goes to
// 0.
TEST_F(PersistencePasses, TheCursorGoesBackToZeroOnceItIsNoLongerBelowTheTotal) {
    struct Case {
        s64 cursor;
        s64 live;
        s64 expected;
    };
    const Case cases[] = {{2, 3, 2}, {3, 3, 0}, {5, 3, 0}, {4, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(format("cursor % live %", c.cursor, c.live));
        // Empties the chunk so that each case starts with exactly five trees, placed on the same
        // tiles as before.
        reset_block_storage(chunk_a->blocks);
        for (s32 i = 0; i < 5; ++i) {
            Tree* tree = generated<Tree>(chunk_a, {i, 7});
            tree->last_generated_checkpoint_time = 1;
            // A destroyed tree stays in storage, so the total has to come from a count of live
            // blocks and not from the size of the storage.
            if (i >= c.live) tree->state = BLOCK_STATE::DESTROYED;  // removed: no longer counted
        }
        set_generated_block_checkpoint_cursor(c.cursor);
        EXPECT_EQ(checkpoint_generated_blocks(), 0);
        EXPECT_EQ(generated_block_checkpoint_cursor(), c.expected);
    }
}

TEST_F(PersistencePasses, AnOutstandingStatementOrResultSuspendsTheCheckpoints) {
    pipeline();
    Bush* bush = generated<Bush>(chunk_a, {1, 1});
    // 49 seconds overdue at the time set below, so a pass that marks nothing must have been
    // suspended.
    bush->last_generated_checkpoint_time = 1;
    Wall* wall = block<Wall>(chunk_a, 10, {2, 2}, OWNER);
    set_generated_block_checkpoint_cursor(0);
    server_uptime = 50;

    // One statement in the open batch.
    main_db.frame_flush_active = true;
    DbRowWrite written = db_upsert_block(main_db, *wall);
    main_db.frame_flush_active = false;
    ASSERT_TRUE(written.ok && !written.deferred) << written.error;
    EXPECT_TRUE(db_has_checkpoint_backpressure());
    log.clear();
    EXPECT_EQ(checkpoint_generated_blocks(), 0);
    EXPECT_FALSE(bush->persist_dirty);
    // A suspended pass must not move the stamp either; otherwise the bush would have to wait
    // another five seconds once the pipeline is free.
    EXPECT_EQ(bush->last_generated_checkpoint_time, 1);

    // The batch closed, its results not yet arrived.
    ASSERT_TRUE(db_async_sync_frame(main_db));
    // No unsynced statement is left, yet results are pending. Backpressure has to look at both
    // counts, since either alone would miss one of the two phases.
    EXPECT_EQ(main_db.unsynced_count, 0);
    ASSERT_GT(db_pending_count(main_db), 0);
    EXPECT_TRUE(db_has_checkpoint_backpressure());
    EXPECT_EQ(checkpoint_generated_blocks(), 0);
    EXPECT_EQ(log.count_starting("generated_block.checkpoint"), 0) << log.dump();

    // Everything settled: the pass runs.
    ASSERT_TRUE(pump_until(main_db, [] { return db_pending_count(main_db) == 0; }));
    EXPECT_FALSE(db_has_checkpoint_backpressure());
    EXPECT_EQ(checkpoint_generated_blocks(), 1);
    EXPECT_TRUE(bush->persist_dirty);
    // The bush is the first block of the chunk, so the cursor stops at 1, just before the wall.
    EXPECT_EQ(generated_block_checkpoint_cursor(), 1);
}

}  // namespace
