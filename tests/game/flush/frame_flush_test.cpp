// The frame flush on the real database, pipelined as the server runs it: what a flush writes,
// deletes and tombstones, what it tells the clients, what it removes from memory, and what it
// keeps for the next flush when the pipeline does not take a statement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/object_kinds.h"
#include "game/object_storage.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/frame_flush.h"
#include "game/server/migrations.h"
#include "game/server/replication.h"
#include "game/server/server.h"
#include "game/stockpile.h"
#include "game/task/task.h"
#include "game/task/task_assign.h"
#include "game/task/build_task.h"
#include "game/task/task_lifecycle.h"
#include "tests/support/connected_world.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;

constexpr u64 GENERATED = GENERATED_ID_BIT;

class FrameFlush : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        clear_block_row_removals();
        world = std::make_unique<test_support::ConnectedWorld>();
        ASSERT_TRUE(world->ok()) << world->error();
        ASSERT_TRUE(server.ok());
        // Player 1 owns the objects below; the migrations make that account.
        ASSERT_EQ(value("SELECT count(*) FROM users WHERE id = 1"), "1");
        group = &test_support::activate_group(1);
        chunk = test_support::add_test_chunk(chunk_key(0, 0), group);
    }
    void TearDown() override {
        (void)db_async_drain(main_db);
        world.reset();
        clear_block_row_removals();
        test_support::reset_test_world();
    }

    template <class K>
    K* add_block(u64 id, world_tile tile, player_id owner = 0, BLOCK_STATE state = {}) {
        K block;
        block.id = id;
        block.pos = tile;
        block.owner_id = owner;
        block.state = state;
        K* stored = block_storage_add(chunk->blocks, block);
        register_block_in_chunk(id, chunk);
        return stored;
    }
    template <class K>
    K* add_entity(u64 id, world_pos p, player_id owner = 0) {
        K record;
        record.id = id;
        record.owner_id = owner;
        record.p = p;
        EXPECT_TRUE(attach_entity_to_group(group, record).ok);
        return static_cast<K*>(get_entity_raw(id));
    }
    ItemStack* ground_log(world_tile tile) {
        ItemSpawnResult made = attach_item_to_group(group, create_item_stack(type_of<Log>(), 4, 0, 1), tile, false);
        EXPECT_TRUE(made.ok);
        return get_item_raw(made.id);
    }

    // One flush, then pumps until every statement of the batch has been matched.
    void flush_and_settle() {
        db_flush_frame();
        auto until = std::chrono::steady_clock::now() + 10s;
        while (db_pending_count(main_db) > 0 && std::chrono::steady_clock::now() < until) {
            (void)db_wait_socket(main_db.connection, false, std::chrono::steady_clock::now() + 50ms);
            db_async_pump(main_db);
        }
        ASSERT_EQ(db_pending_count(main_db), 0) << log.dump();
    }
    std::string value(const std::string& sql) const { return world->db.query_value(sql); }
    // A root gathering task of player 1, queued for its row as the world queues a new task.
    Task* queued_task() {
        Player* owner = get_player(player_id(1));
        if (!owner) {
            Player record;
            record.id = 1;
            record.task_manager = create_task_manager();
            owner = put_player(record);
        }
        GatherTask record;
        init_task(record, 1, 0);
        record.location = world_tile(3, 4);
        Task* task = task_add_root(*owner->task_manager, record);
        EXPECT_TRUE(db_upsert_task(*task).ok);
        EXPECT_TRUE(task->db_dirty);
        return task;
    }
    std::vector<std::string> flush_lines() const {
        std::vector<std::string> lines;
        for (const std::string& line : log.texts())
            if (line.starts_with("db frame flush stockpiles=")) lines.push_back(line);
        return lines;
    }

    test_support::LogCapture log;
    test_support::InProcessServer server;
    std::unique_ptr<test_support::ConnectedWorld> world;
    ChunkGroup* group = nullptr;
    Chunk* chunk = nullptr;
};

TEST_F(FrameFlush, AFrameWithoutChangesWritesNothingAndSendsNoSync) {
    add_block<Wall>(10, world_tile(1, 1), 1);
    ground_log(world_tile(2, 2));
    u64 batch = main_db.next_batch_id;
    db_flush_frame();
    EXPECT_TRUE(flush_lines().empty()) << log.dump();
    EXPECT_EQ(main_db.next_batch_id, batch);
    EXPECT_EQ(db_pending_count(main_db), 0);
    EXPECT_FALSE(main_db.frame_flush_active);
}

// Every case is set up in one world and flushed once: the statistics line counts them all.
TEST_F(FrameFlush, DestroyedAndDirtyObjectsBecomeRowsDeletesAndTombstonesInOneBatch) {
    // A stack that is saved, then destroyed while dirty: deleted, never upserted.
    ItemStack* saved_stack = ground_log(world_tile(3, 3));
    item_id saved_stack_id = saved_stack->id;
    saved_stack->db_dirty = true;
    flush_and_settle();
    ASSERT_EQ(value(format("SELECT count(*) FROM item_stacks WHERE id = %", s64(saved_stack_id))), "1");
    saved_stack = get_item_raw(saved_stack_id);
    saved_stack->count = 99;
    saved_stack->db_dirty = true;
    saved_stack->state |= ITEM_STATE::DESTROYED;
    // A stack destroyed before it ever had a row.
    ItemStack* fresh_stack = ground_log(world_tile(4, 3));
    item_id fresh_stack_id = fresh_stack->id;
    fresh_stack->db_dirty = true;
    fresh_stack->state |= ITEM_STATE::DESTROYED;
    // An owned block never saved: no statement, counted, removed.
    add_block<Wall>(20, world_tile(5, 5), 1, BLOCK_STATE::DESTROYED);
    // A generated world block: its tombstone.
    add_block<Tree>(GENERATED | 21, world_tile(6, 5), 0, BLOCK_STATE::DESTROYED);
    // A generated entity without a row: its soft delete (a row update that finds no row).
    add_entity<Cow>(GENERATED | 30, world_pos(200, 200))->lifecycle_state |= ENTITY_STATE::DESTROYED;
    // A dirty owned unit: its row.
    Brimlet* unit = add_entity<Brimlet>(31, world_pos(100, 100), 1);
    entity_mark_persist_dirty(unit);
    // A dirty stockpile: its row and its slots.
    Stockpile stockpile;
    stockpile.id = 40;
    stockpile.owner_id = 1;
    stockpile.start = world_tile(10, 10);
    stockpile.end = world_tile(12, 12);
    Stockpile& registered = stockpiles_by_id[stockpile.id] = stockpile;
    init_stockpile_slots(registered);
    stockpile_mark_db_dirty(&registered);
    ASSERT_EQ(pending_block_row_removals().size(), 0u);

    log.clear();
    flush_and_settle();

    EXPECT_EQ(flush_lines(), (std::vector<std::string>{
                                 "db frame flush stockpiles=1 tasks=0 entities=1 items=0 blocks=0 asks=0 bids=0 "
                                 "transactions=0 deletes=3 never_submitted_deletes=2"}))
        << log.dump();
    EXPECT_EQ(value(format("SELECT count(*) FROM item_stacks WHERE id = %", s64(saved_stack_id))), "0");
    EXPECT_EQ(value(format("SELECT count(*) FROM item_stacks WHERE id = %", s64(fresh_stack_id))), "0");
    EXPECT_FALSE(get_item_raw(saved_stack_id) || get_item_raw(fresh_stack_id));
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE id = 20"), "0");
    EXPECT_EQ(value(format("SELECT concat_ws('|', generated, deleted) FROM blocks WHERE id = %", s64(GENERATED | 21))),
              "t|t");
    EXPECT_FALSE(get_block_raw(20) || get_block_raw(GENERATED | 21));
    EXPECT_EQ(pending_block_row_removals().size(), 0u);
    EXPECT_FALSE(get_entity_raw(GENERATED | 30));
    EXPECT_EQ(value("SELECT owner_id FROM entities WHERE id = 31"), "1");
    EXPECT_TRUE(get_entity(31)->db_saved);
    EXPECT_FALSE(get_entity(31)->persist_dirty);
    EXPECT_EQ(value("SELECT owner_id FROM stockpiles WHERE id = 40"), "1");
    EXPECT_TRUE(registered.db_saved);
    EXPECT_FALSE(registered.db_dirty);
}

TEST_F(FrameFlush, EveryRemovedBlockKindIsToldWithItsFullRecord) {
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);
    add_chunk_subscription(1, chunk->key);
    add_block<Tree>(GENERATED | 1, world_tile(1, 1));
    add_block<Wheat>(2, world_tile(2, 1), 1);
    add_block<IronOre>(GENERATED | 3, world_tile(3, 1));
    add_block<Wall>(4, world_tile(4, 1), 1);
    // What an announcement of each sends, with the record as it is when it goes.
    std::vector<Bytes> expected;
    BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
        storage_array<K>(chunk->blocks).for_each([&](K& block) {
            block.state |= BLOCK_STATE::DESTROYED;
            (void)send_replication_init_block(block, nullptr);
            std::vector<ClientPacket> got = client->drain(150ms);
            ASSERT_EQ(got.size(), 1u);
            Bytes bytes = got[0].bytes;
            bytes[1] = u8(REPLICATION_TYPE::DESTROY);
            expected.push_back(bytes);
        });
    });
    ASSERT_EQ(expected.size(), 4u);

    flush_and_settle();
    std::vector<ClientPacket> got = client->drain(150ms);
    std::vector<Bytes> destroys;
    for (const ClientPacket& packet : got) destroys.push_back(packet.bytes);
    // Walked in kind order: Tree, Wall, Wheat, IronOre.
    EXPECT_EQ(destroys, expected);
    EXPECT_EQ(chunk->blocks.count, 0);
}

// The task row names its unit: the unit's row has to come first in the batch, or the batch
// rolls back on the reference and neither row is ever written.
TEST_F(FrameFlush, AUnitSpawnedAndAssignedInOneFrameCommitsWithItsTask) {
    Brimlet* unit = add_entity<Brimlet>(31, world_pos(100, 100), 1);
    entity_mark_persist_dirty(unit);
    Task* task = queued_task();
    const task_id id = task->id;
    ASSERT_TRUE(task_assign(task, unit));
    u64 batch = main_db.next_batch_id;

    log.clear();
    flush_and_settle();
    EXPECT_EQ(main_db.next_batch_id, batch + 1);
    EXPECT_EQ(flush_lines(), (std::vector<std::string>{
                                 "db frame flush stockpiles=0 tasks=1 entities=1 items=0 blocks=0 asks=0 bids=0 "
                                 "transactions=0 deletes=0 never_submitted_deletes=0"}))
        << log.dump();
    EXPECT_TRUE(log.errors().empty()) << log.dump();
    EXPECT_EQ(value("SELECT count(*) FROM entities WHERE id = 31"), "1");
    EXPECT_EQ(value(format("SELECT concat_ws(' ', state, assigned_brimlet_id) FROM tasks WHERE id = %", s64(id))),
              "2 31");
    EXPECT_FALSE(unit->persist_dirty || task->db_dirty);
    EXPECT_TRUE(unit->db_saved && task->db_saved);
}

// A task that finishes between its queueing and the flush gets no row: the finished task leaves
// the table with its finalisation, and a row written now would outlive it.
TEST_F(FrameFlush, ATaskFinishedAfterItWasQueuedIsNotWritten) {
    const std::vector<std::pair<const char*, void (*)(Task*)>> finishes = {
        {"completed", [](Task* task) { task_complete(task, 0); }},
        {"cancelled", [](Task* task) { task_cancel(task, "test", 0); }},
    };
    for (const auto& [name, finish] : finishes) {
        SCOPED_TRACE(name);
        Task* task = queued_task();
        const task_id id = task->id;
        finish(task);
        u64 batch = main_db.next_batch_id;
        log.clear();
        db_flush_frame();
        EXPECT_TRUE(flush_lines().empty()) << log.dump();
        EXPECT_EQ(main_db.next_batch_id, batch);
        flush_and_settle();
        EXPECT_EQ(value(format("SELECT count(*) FROM tasks WHERE id = %", s64(id))), "0");
    }
}

// The database refuses a slot of the rewrite, so the whole batch rolls back: the stockpile is
// marked again and, once the slot is accepted, its row and its slots reach the tables.
TEST_F(FrameFlush, AStockpileWhoseSlotRewriteFailsStaysDirtyUntilItIsWritten) {
    Stockpile record;
    record.id = 40;
    record.owner_id = 1;
    record.start = world_tile(10, 10);
    record.end = world_tile(12, 12);
    Stockpile& stockpile = stockpiles_by_id[record.id] = record;
    init_stockpile_slots(stockpile);
    ASSERT_FALSE(stockpile.item_slots.slots.empty());
    stockpile.item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    stockpile_mark_db_dirty(&stockpile);
    ASSERT_EQ(world->db.exec("ALTER TABLE stockpile_slots ADD CONSTRAINT no_reserved CHECK (state <> 2)"), "");

    flush_and_settle();
    EXPECT_TRUE(stockpile.db_dirty);
    {
        std::lock_guard lock(dirty_queue_mutex);
        EXPECT_EQ(dirty_stockpile_ids, std::vector<stockpile_id>{40});
    }
    EXPECT_EQ(value("SELECT count(*) FROM stockpiles WHERE id = 40"), "0");

    ASSERT_EQ(world->db.exec("ALTER TABLE stockpile_slots DROP CONSTRAINT no_reserved"), "");
    log.clear();
    flush_and_settle();
    EXPECT_TRUE(log.errors().empty()) << log.dump();
    EXPECT_EQ(value("SELECT count(*) FROM stockpiles WHERE id = 40"), "1");
    EXPECT_EQ(value("SELECT concat_ws(' ', x, y, state) FROM stockpile_slots WHERE stockpile_id = 40"), "10 10 2");
    EXPECT_FALSE(stockpile.db_dirty);
    EXPECT_TRUE(stockpile.db_saved);
}

// A refused statement (the pipeline belongs to another thread here, so it takes none) loses no
// write: the flags stay and the ids are back in their queues for the next flush.
TEST_F(FrameFlush, WritesThePipelineDoesNotTakeStayFlaggedAndQueued) {
    Brimlet* unit = add_entity<Brimlet>(31, world_pos(100, 100), 1);
    entity_mark_persist_dirty(unit);
    Wall* wall = add_block<Wall>(10, world_tile(1, 1), 1);
    block_mark_persist_dirty(wall);
    ItemStack* stack = ground_log(world_tile(3, 3));
    item_id stack_id = stack->id;
    stack->db_saved = true;
    stack->state |= ITEM_STATE::DESTROYED;
    Cow* cow = add_entity<Cow>(GENERATED | 30, world_pos(200, 200));
    cow->lifecycle_state |= ENTITY_STATE::DESTROYED;

    u32 owner = main_db.owner_thread;
    main_db.owner_thread = owner + 1;
    db_flush_frame();
    main_db.owner_thread = owner;

    EXPECT_TRUE(unit->persist_dirty && wall->persist_dirty);
    EXPECT_FALSE(unit->db_saved || wall->db_saved);
    {
        std::lock_guard lock(dirty_queue_mutex);
        EXPECT_EQ(dirty_entity_ids, std::vector<entity_id>{31});
        EXPECT_EQ(dirty_block_ids, std::vector<block_id>{10});
    }
    // The stack and the entity wait, destroyed, for a flush that can delete their rows.
    ASSERT_TRUE(get_item_raw(stack_id));
    EXPECT_TRUE(get_entity_raw(GENERATED | 30));
    EXPECT_TRUE(flush_lines().empty()) << log.dump();

    log.clear();
    flush_and_settle();
    EXPECT_EQ(flush_lines(), (std::vector<std::string>{
                                 "db frame flush stockpiles=0 tasks=0 entities=1 items=0 blocks=1 asks=0 bids=0 "
                                 "transactions=0 deletes=2 never_submitted_deletes=0"}))
        << log.dump();
    EXPECT_EQ(value("SELECT count(*) FROM entities WHERE id = 31"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE id = 10"), "1");
    EXPECT_FALSE(get_item_raw(stack_id) || get_entity_raw(GENERATED | 30));
}

// A row the writer refuses before any statement is dropped with its flag after the error line,
// so that it does not log again in every frame.
TEST_F(FrameFlush, ARowItsWriterRefusesIsDroppedAfterItsErrorLine) {
    main_db.block_types.ids.erase(std::string(type_of<Wall>().name()));
    Wall* wall = add_block<Wall>(10, world_tile(1, 1), 1);
    block_mark_persist_dirty(wall);
    db_flush_frame();
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"upsert.blocks: unknown block_type Wall (not seeded)"}));
    EXPECT_FALSE(wall->persist_dirty);
    EXPECT_FALSE(wall->db_saved);
    std::lock_guard lock(dirty_queue_mutex);
    EXPECT_TRUE(dirty_block_ids.empty());
}

}  // namespace

namespace {

// A building site's haul taken by a unit before its build task was ever assigned: the child's
// row names its parent, so the parent's row goes first in the same flush.
TEST_F(FrameFlush, AChildTakenBeforeItsRootHadARowGetsTheRootsRowFirst) {
    Player record;
    record.id = 1;
    record.task_manager = create_task_manager();
    Player* owner = put_player(record);
    Brimlet* unit = add_entity<Brimlet>(70, tile_middle_to_world(world_tile(5, 5), 0), 1);
    ASSERT_NE(unit, nullptr);
    flush_and_settle();

    BuildTask* build = nullptr;
    BuildsiteHaulTask* haul = nullptr;
    {
        std::lock_guard guard(task_system_mutex);
        build = add_build_task(owner->task_manager, world_tile(6, 6), block_id(40), 1, true);
        ASSERT_NE(build, nullptr);
        ASSERT_EQ(build->children.size(), 1u);
        haul = static_cast<BuildsiteHaulTask*>(get_task(build->children[0]));
        ASSERT_EQ(haul->state, TASK_STATE::QUEUED);  // no Log anywhere: the haul waits
        ASSERT_TRUE(task_assign(haul, unit));
    }
    flush_and_settle();
    EXPECT_EQ(value(format("SELECT string_agg(concat_ws(',', id, coalesce(parent_id::text, '-'), "
                           "coalesce(assigned_brimlet_id::text, '-')), ';' ORDER BY id) FROM tasks")),
              format("%,-,-;%,%,70", build->id, haul->id, build->id));
    EXPECT_EQ(log.count_containing("violates foreign key"), 0) << log.dump();
}

}  // namespace
