// The rows of the blocks table against the real test database: the columns of owned and
// generated rows, overrides and tombstones, refused classes, failures with their context line,
// the writes that are only deferred while the connection is pipelined, blocks leaving their
// chunk (and the retry list that keeps what could not be submitted), and a rolled-back batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "game/chunk.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/server/block_rows.h"
#include "tests/game/server/db_test_support.h"
#include "tests/game/server/row_test_world.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;

// Writes block rows to a real database and reads them back as one line of text, covering direct
// writes, pipelined frames and failures. Outside a pipeline a write finishes at once; in a
// pipeline it is submitted only while frame_flush_active is set, and otherwise it just marks the
// block dirty. Blocks that leave their chunk reach the row writers through the world outbox, and
// changes that could not be submitted wait in a retry list. The connection main_db, the outbox,
// the dirty queue and the retry list are shared by all tests, so the fixture sets up and clears
// what they use.
constexpr u64 OWNER = 1;  // the development account that every migrated database holds

class BlockRows : public db_test::DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        chunk = test_support::add_test_chunk(chunk_key(0, 0), nullptr);
        connect_and_migrate(main_db);
        seed_block_types();
        // Starts from the defaults and adds the row writers, so destroying a block in a chunk
        // leads to its row change without the test calling a writer.
        WorldOutbox outbox = world_outbox_defaults();
        fill_block_rows_outbox(outbox);
        install_world_outbox(outbox);
    }
    void TearDown() override {
        // The row writers are unhooked first, so resetting the world below cannot call them on a
        // closed connection.
        install_world_outbox(world_outbox_defaults());
        clear_block_row_removals();
        // Several tests end with the flag still set, and main_db is used again by the next one.
        main_db.frame_flush_active = false;
        db_disconnect(main_db);
        test_support::reset_test_world();
        DbFixture::TearDown();
    }

    // The block type table as the seeds leave it: one row per kind, and the main connection's
    // maps of their ids.
    void seed_block_types() { db_test::seed_type_table<BlockKinds>(db, "block_types", main_db.block_types); }

    template <class K>
    K* place(u64 id, u64 owner, world_tile pos) {
        // Owner 0 means the world owns the block.
        return test_support::add_test_block<K>(chunk, id, pos, player_id(owner));
    }

    // The row's columns but the JSON texts, NULL as "null"; empty when there is no row.
    std::string row(u64 id) const {
        // concat_ws leaves out NULL arguments, which would shift the later columns; coalesce turns
        // them into a visible word instead.
        return value(format(
            "SELECT concat_ws(' ', t.name, coalesce(b.owner_id::text, 'null'), b.x, b.y, b.health, b.state, "
            "b.build_progress, b.generated, b.deleted, coalesce(b.generator_version::text, 'null')) FROM blocks b "
            "JOIN block_types t ON t.id = b.block_type WHERE b.id = %",
            s64(id)));
    }
    s64 row_count() const { return std::stoll(value("SELECT count(*) FROM blocks")); }

    void start_pipeline() { ASSERT_TRUE(db_async_start(main_db)) << log.dump(); }
    // Checks both what waits for the frame's sync and what is already awaiting a result.
    bool nothing_queued() const { return main_db.unsynced_count == 0 && db_pending_count(main_db) == 0; }
    // Closes the frame's batch and waits until every result has arrived.
    bool run_frame() {
        main_db.frame_flush_active = false;
        if (!db_async_sync_frame(main_db)) return false;
        return pump_until(main_db, [&] { return db_pending_count(main_db) == 0; });
    }

    Chunk* chunk = nullptr;
};

// Marks an id as belonging to world generation; the override and tombstone writers skip ids
// without this bit.
u64 generated(u64 id) { return GENERATED_ID_BIT | id; }

// True only for exactly one entry, so a block queued twice fails as well.
bool queued(block_id id) {
    std::lock_guard lock(dirty_queue_mutex);
    return std::count(dirty_block_ids.begin(), dirty_block_ids.end(), id) == 1;
}

TEST_F(BlockRows, OwnedRowsKeepTheOwnerAndGeneratedRowsTheGeneratorVersion) {
    Wall* wall = place<Wall>(7, OWNER, world_tile(3, 4));
    wall->state = BLOCK_STATE::BUILDING;
    wall->build_progress = 0.5f;
    // The negative x checks that the coordinate columns keep their sign.
    Bed* bed = place<Bed>(8, OWNER, world_tile(-3, 4));
    bed->state = BLOCK_STATE::NONE;
    bed->build_progress = 1.0f;
    Tree* tree = place<Tree>(generated(9), 0, world_tile(5, 6));
    tree->health = 70;
    IronOre* ore = place<IronOre>(generated(10), 0, world_tile(6, 6));
    ore->health = 40;

    enum Writer { UPSERT, OVERRIDE, TOMBSTONE };
    struct Case {
        Writer writer;
        Block* block;
        // The wall's text reads: type, owner 1, tile 3 4, health 0, state 4, progress 0.5, not
        // generated, not deleted, no generator version.
        std::string row;
    } cases[] = {
        {UPSERT, wall, "Wall 1 3 4 0 4 0.5 f f null"},
        {UPSERT, bed, "Bed 1 -3 4 0 1 1 f f null"},
        {OVERRIDE, tree, "Tree null 5 6 70 0 0 t f 1"},
        {TOMBSTONE, ore, "IronOre null 6 6 40 0 0 t t 1"},
    };
    for (const Case& c : cases) {
        DbRowWrite written = c.writer == UPSERT     ? db_upsert_block(main_db, *c.block)
                             : c.writer == OVERRIDE ? db_upsert_generated_block_override(main_db, *c.block)
                                                    : db_tombstone_generated_block(main_db, *c.block);
        EXPECT_TRUE(written.ok) << written.error;
        // No pipeline has been started, so each write completes before the call returns.
        EXPECT_FALSE(written.deferred);
        EXPECT_EQ(row(c.block->id), c.row);
        // Written, not only flagged: nothing waits for a frame flush.
        EXPECT_FALSE(c.block->persist_dirty);
    }
    EXPECT_TRUE(log.has(format("upsert.blocks.generated override id=% type=Tree pos=% health=70 state=0",
                               tree->id, tree->pos)))
        << log.dump();
    EXPECT_TRUE(log.has(format("upsert.blocks.generated tombstone id=% type=IronOre pos=%", ore->id, ore->pos)));
    EXPECT_EQ(log.count_starting("upsert.blocks ok rows=1 "), 4);
}

// All three writes go to the same id. The deleted column turns from f to t and back to f, while
// the table keeps a single row.
TEST_F(BlockRows, ATombstoneReplacesTheOverrideAndAnOverrideRevivesTheRow) {
    Tree* tree = place<Tree>(generated(21), 0, world_tile(1, 1));
    tree->health = 80;
    ASSERT_TRUE(db_upsert_generated_block_override(main_db, *tree).ok);
    EXPECT_EQ(row(tree->id), "Tree null 1 1 80 0 0 t f 1");

    tree->health = 0;
    tree->state = BLOCK_STATE::DESTROYED;
    ASSERT_TRUE(db_tombstone_generated_block(main_db, *tree).ok);
    EXPECT_EQ(row(tree->id), "Tree null 1 1 0 2 0 t t 1");

    tree->health = 100;
    tree->state = BLOCK_STATE::NONE;
    ASSERT_TRUE(db_upsert_generated_block_override(main_db, *tree).ok);
    EXPECT_EQ(row(tree->id), "Tree null 1 1 100 1 0 t f 1");
    EXPECT_EQ(row_count(), 1);
}

TEST_F(BlockRows, AWorldOwnedBlockWithAnOrdinaryIdIsNeverWritten) {
    Tree* tree = place<Tree>(5, 0, world_tile(2, 2));
    DbRowWrite override_write = db_upsert_generated_block_override(main_db, *tree);
    DbRowWrite tombstone = db_tombstone_generated_block(main_db, *tree);
    // Skipping counts as success, with an empty error; only the log and the table show that
    // nothing was written.
    EXPECT_TRUE(override_write.ok);
    EXPECT_TRUE(tombstone.ok);
    EXPECT_EQ(override_write.error, "");
    EXPECT_EQ(row_count(), 0);
    EXPECT_TRUE(log.has(format("upsert.blocks.generated skipped non-deterministic id=5 type=Tree pos=%", tree->pos)));
    EXPECT_TRUE(log.has(
        format("upsert.blocks.generated tombstone skipped non-deterministic id=5 type=Tree pos=%", tree->pos)));
    EXPECT_EQ(log.count_starting("upsert.blocks sql_len="), 0);
}

TEST_F(BlockRows, AClassWithoutATypeIdIsRefusedBeforeAnythingIsSent) {
    // Only the connection's map loses the entry. The refusal therefore comes from the lookup in
    // memory, before any SQL is sent.
    main_db.block_types.ids.erase("Bed");
    Bed* bed = place<Bed>(30, OWNER, world_tile(0, 1));
    const std::string error = "upsert.blocks: unknown block_type Bed (not seeded)";

    DbRowWrite synchronous = db_upsert_block(main_db, *bed);
    EXPECT_FALSE(synchronous.ok);
    EXPECT_EQ(synchronous.error, error);

    start_pipeline();
    // With the flush flag set a pipelined write would be submitted, so an empty queue afterwards
    // shows that the class was refused first.
    main_db.frame_flush_active = true;
    DbRowWrite pipelined = db_upsert_block(main_db, *bed);
    EXPECT_FALSE(pipelined.ok);
    EXPECT_EQ(pipelined.error, error);
    EXPECT_TRUE(nothing_queued());

    std::vector<std::string> errors = log.errors();
    // One line for each of the two attempts.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), error), 2) << log.dump();
    EXPECT_EQ(row_count(), 0);
}

TEST_F(BlockRows, OutsideTheFrameFlushAPipelinedConnectionOnlyMarksTheBlock) {
    Wall* wall = place<Wall>(40, OWNER, world_tile(4, 0));
    Door* door = place<Door>(41, OWNER, world_tile(5, 0));
    start_pipeline();
    // Drops the lines of connecting and of starting the pipeline, so the last check covers only
    // the calls below.
    log.clear();

    DbRowWrite removed = db_upsert_block_row(main_db, *wall, false, true);
    EXPECT_TRUE(removed.ok);
    EXPECT_TRUE(removed.deferred);
    // A deferred write stores no SQL, so the wish to remove the row survives only as this bit on
    // the block, together with its place in the dirty queue.
    EXPECT_TRUE(has_flag(wall->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(wall->persist_dirty);
    EXPECT_TRUE(queued(wall->id));

    // The order matters: the first call sets the bit on the door, and that makes the second one a
    // refusal.
    struct Case {
        block_id id;
        bool ok;
    } deletes[] = {
        {door->id, true},   // the DESTROYED bit is set: the frame flush deletes the row
        {door->id, false},  // already set
        {999, false},       // no such block
    };
    for (const Case& c : deletes) {
        DbRowWrite deleted = db_delete_block(main_db, c.id);
        EXPECT_EQ(deleted.ok, c.ok) << c.id;
        EXPECT_EQ(deleted.deferred, c.ok) << c.id;
        EXPECT_EQ(deleted.error, "") << c.id;
    }
    EXPECT_TRUE(has_flag(door->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(nothing_queued());
    EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(BlockRows, AFailedUpsertLogsTheBlockAndPreviewsOfItsTexts) {
    // Makes the database itself reject the wall below, whose health of 5000 breaks the limit of
    // 1000.
    ASSERT_EQ(db.exec("ALTER TABLE blocks ADD CONSTRAINT health_small CHECK (health < 1000)"), "");
    Wall* wall = place<Wall>(50, OWNER, world_tile(7, 8));
    wall->health = 5000;

    DbRowWrite written = db_upsert_block(main_db, *wall);
    EXPECT_FALSE(written.ok);
    EXPECT_TRUE(written.error.starts_with("upsert.blocks failed: ")) << written.error;
    EXPECT_NE(written.error.find("health_small"), std::string::npos) << written.error;

    std::string materials = block_needed_materials_to_json(*wall);
    std::string data = block_specialization_to_json(*wall);
    // The lengths are those of the full texts, while the hex previews are cut by the limit of 64.
    std::string context = format(
        "upsert.blocks context id=50 type=Wall owner=1 pos=% generated=false deleted=false needed_materials_len=% "
        "needed_materials_hex=% data_len=% data_hex=%",
        wall->pos, s64(materials.size()), db_hex_preview(materials, 64), s64(data.size()), db_hex_preview(data, 64));
    EXPECT_TRUE(log.has(context)) << context << "\n" << log.dump();
    EXPECT_EQ(row_count(), 0);
}

TEST_F(BlockRows, BlocksLeavingTheirChunkChangeTheirRowsInOneBatch) {
    Wall* wall = place<Wall>(60, OWNER, world_tile(1, 2));
    Exchange* exchange = place<Exchange>(61, OWNER, world_tile(2, 2));
    // Both rows are written before the pipeline starts, so they exist when the batch changes them.
    ASSERT_TRUE(db_upsert_block(main_db, *wall).ok);
    ASSERT_TRUE(db_upsert_block(main_db, *exchange).ok);
    // An order rests at the exchange: its row references the exchange's row.
    ASSERT_EQ(db.exec("INSERT INTO ask_orders(id, owner_id, exchange_id, price, volume) VALUES (1, 1, 61, 5, 3)"),
              "");
    Tree* tree = place<Tree>(generated(62), 0, world_tile(3, 2));
    // World-owned with an ordinary id: it never had a row, and leaving the chunk must not create
    // one.
    Tree* plain = place<Tree>(63, 0, world_tile(4, 2));
    start_pipeline();

    // The wall's row is deleted. The exchange's row stays and is only marked deleted, because an
    // order references it. The generated tree gains a tombstone although it had no row before, so
    // its removal is remembered.
    struct Case {
        Block* block;
        std::string row;
    } cases[] = {
        {wall, ""},
        {exchange, "Exchange 1 2 2 0 0 0 f t null"},
        {tree, "Tree null 3 2 100 0 0 t t 1"},
        {plain, ""},
    };
    // Ids and tiles are copied first, since the block pointers must not be used once the blocks
    // have left the chunk.
    std::vector<std::pair<block_id, world_tile>> leaving;
    for (const Case& c : cases) leaving.push_back({c.block->id, c.block->pos});
    main_db.frame_flush_active = true;
    for (auto [id, pos] : leaving) ASSERT_TRUE(destroy_block_from_chunk(pos, id));
    EXPECT_TRUE(pending_block_row_removals().empty());
    ASSERT_TRUE(run_frame()) << log.dump();

    // Deleting the exchange's row would break the order's reference and roll back the whole batch,
    // the wall's and the tree's changes included.
    EXPECT_EQ(log.count_starting("db pipeline batch rolled back"), 0) << log.dump();
    for (size_t i = 0; i < leaving.size(); ++i) EXPECT_EQ(row(leaving[i].first), cases[i].row) << leaving[i].first;
    EXPECT_EQ(value("SELECT exchange_id FROM ask_orders WHERE id = 1"), "61");
}

TEST_F(BlockRows, TheRetryListKeepsRowChangesThatWereOnlyDeferred) {
    Wall* wall = place<Wall>(70, OWNER, world_tile(1, 3));
    ASSERT_TRUE(db_upsert_block(main_db, *wall).ok);
    Tree* tree = place<Tree>(generated(71), 0, world_tile(2, 3));
    // A value that only the Tree record holds, used below to show that the list keeps more than
    // the common block members.
    tree->material = 12;
    start_pipeline();

    // Outside the frame flush (chunk hydration): the writers only flag blocks that are about to
    // leave memory, so nothing would reach the database.
    ASSERT_TRUE(destroy_block_from_chunk(world_tile(1, 3), 70));
    ASSERT_TRUE(destroy_block_from_chunk(world_tile(2, 3), generated(71)));
    EXPECT_TRUE(nothing_queued());
    const auto& pending = pending_block_row_removals();
    ASSERT_EQ(pending.size(), 2u);
    // An owned block's row is to be deleted, a generated block's row to be turned into a
    // tombstone.
    EXPECT_EQ(pending[0].action, BlockRowAction::DELETE_ROW);
    EXPECT_EQ(pending[1].action, BlockRowAction::TOMBSTONE);
    // The whole kind record is kept, since the row's data text is made from its members.
    ASSERT_EQ(pending[1].block->block_type, type_of<Tree>());
    // The cast relies on the type check just above.
    EXPECT_EQ(static_cast<const Tree&>(*pending[1].block).material, 12);
    EXPECT_EQ(log.count_starting("block.row removal deferred id="), 2);

    main_db.frame_flush_active = true;
    // With the flag set the retry can submit both changes, and 0 means that none is left over.
    EXPECT_EQ(retry_block_row_removals(), 0u);
    ASSERT_TRUE(run_frame()) << log.dump();
    EXPECT_EQ(row(70), "");
    // State 2 is the DESTROYED bit, set on the record when its write was deferred. A tombstone
    // submitted directly, as in the batch test above, keeps state 0.
    EXPECT_EQ(row(generated(71)), "Tree null 2 3 100 2 0 t t 1");
}

// One bad row undoes every write of its batch. Blocks still in memory are marked to be written
// again from their current state, while a block that is gone can only have its old write sent
// again.
TEST_F(BlockRows, ARolledBackBatchMarksLiveBlocksAndResendsTheRest) {
    ASSERT_EQ(db.exec("ALTER TABLE blocks ADD CONSTRAINT health_small CHECK (health < 1000)"), "");
    Wall* healthy = place<Wall>(80, OWNER, world_tile(1, 4));
    Wall* failing = place<Wall>(81, OWNER, world_tile(2, 4));
    failing->health = 5000;
    // A tree that has already left memory: its tombstone has no live block to mark.
    Tree gone;
    gone.id = generated(82);
    gone.pos = world_tile(3, 4);
    start_pipeline();

    main_db.frame_flush_active = true;
    // In the pipeline ok means submitted, so even the wall that the database will reject reports
    // success here.
    ASSERT_TRUE(db_upsert_block(main_db, *healthy).ok);
    ASSERT_TRUE(db_upsert_block(main_db, *failing).ok);
    ASSERT_TRUE(db_tombstone_generated_block(main_db, gone).ok);
    main_db.frame_flush_active = false;
    ASSERT_TRUE(db_async_sync_frame(main_db));
    // Waits for the rollback line itself, because the failure is known only once results arrive.
    ASSERT_TRUE(pump_until(main_db, [&] { return log.count_starting("db pipeline batch rolled back") > 0; }))
        << log.dump();

    // The healthy wall is marked too, since its valid row was undone together with the failing
    // one.
    for (Wall* wall : {healthy, failing}) {
        EXPECT_TRUE(wall->persist_dirty) << wall->id;
        EXPECT_TRUE(queued(wall->id)) << wall->id;
        // A live block is not resent: the dirty queue already makes sure that it is written again.
        EXPECT_EQ(log.count_starting(format("db pipeline requeued upsert.blocks id=% ", wall->id)), 0) << wall->id;
    }
    EXPECT_EQ(log.count_starting(format("db pipeline requeued upsert.blocks id=% ", gone.id)), 1) << log.dump();
}

}  // namespace
