// The rows of the tasks table against the real test database: a task's row through its life as
// the task system drives it, the writers' refusals, deferrals and failures, and the load at
// start-up that rebuilds the players' queues and trees from the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "game/entity/brimlet.h"
#include "game/id_counters.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/server.h"
#include "game/server/task_rows.h"
#include "game/task/task.h"
#include "game/task/task_assign.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_seek.h"
#include "tests/game/server/db_test_support.h"
#include "tests/game/server/row_test_world.h"
#include "tests/support/test_world.h"

namespace {

constexpr u64 OWNER = 1;  // the development account that every migrated database holds
constexpr u64 UNIT = 10;

// Holds the owner both as an account in the database and as a player in memory with an empty task
// manager. The connection is synchronous until a test calls start_pipeline.
class TaskRows : public db_test::DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        group = &test_support::activate_group(1);
        test_support::add_test_chunk(chunk_key(0, 0), group);
        connect_and_migrate(main_db);
        // The writers find a task's type id by its class name in main_db.task_types and refuse a
        // class that is not there, so the table and the map are both filled before any task is
        // written.
        db_test::seed_type_table<TaskKinds>(db, "task_types", main_db.task_types);
        db_test::seed_type_table<EntityKinds>(db, "entity_types", main_db.entity_types);
        install_server_outbox();
        Player record;
        record.id = OWNER;
        record.task_manager = create_task_manager();
        // The tests work on the stored player that put_player returns. The local record goes out
        // of scope here and must not be used for later changes.
        player = put_player(record);
    }
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        main_db.frame_flush_active = false;
        db_disconnect(main_db);
        test_support::reset_test_world();
        DbFixture::TearDown();
    }

    TaskManager& manager() { return *player->task_manager; }

    // A worker unit of the owner, with the entities row a task row may name.
    Brimlet* unit(u64 id = UNIT) {
        Brimlet record;
        record.id = id;
        record.owner_id = OWNER;
        record.p = world_pos(48, 48);
        Brimlet* stored = entity_storage_add(group->entities, record);
        // Tasks name their unit by id, so besides being stored in the group the unit is registered
        // under its id.
        register_entity_in_group(id, group);
        insert_unit_row(id);
        return stored;
    }
    // Inserts the row alone, without a unit in memory. That is enough for a task row to name the
    // id, and the load tests use it in this way.
    void insert_unit_row(u64 id) {
        ASSERT_EQ(db.exec(format("INSERT INTO entities(id, entity_type, owner_id, x, y, health) VALUES (%, %, 1, 0, "
                                 "0, 100)",
                                 s64(id), main_db.entity_types.ids.at("Brimlet"))),
                  "");
    }

    template <class K>
    K* root(world_tile at = {3, 4}) {
        // A root has parent 0, which its row shows as NULL. The pointer returned is the task held
        // by the manager, so a test can change its fields and see the change in the next write.
        K record;
        init_task(record, OWNER, 0);
        record.location = at;
        return task_add_root(manager(), record);
    }

    // The row's state, unit, parent and order index, NULL as "null"; empty when there is none.
    std::string row(u64 id) const {
        // concat_ws leaves out NULL arguments, so without the coalesce a missing unit and a
        // missing parent would look alike. A queued root without a unit reads "1 null null 0".
        return value(format("SELECT concat_ws(' ', state, coalesce(assigned_brimlet_id::text, 'null'), "
                            "coalesce(parent_id::text, 'null'), order_index) FROM tasks WHERE id = %",
                            s64(id)));
    }
    std::string ids_in_table() const {
        return value("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM tasks");
    }

    // The task part of a frame flush as the flush runs it: every queued task that still exists,
    // still needs its row and is active is written into the batch, then the batch goes.
    bool flush_tasks() {
        // Without the raised flag db_upsert_task would only mark the task again, and the pipelined
        // connection would send nothing.
        main_db.frame_flush_active = true;
        // Taking the queue empties it. It holds ids and not pointers, so a task that has gone
        // since it was queued shows up as a null lookup and is passed over.
        for (task_id id : db_take_dirty_queues().task_ids) {
            Task* task = get_task(id);
            // A finished task is no longer active and is left out here. Its row is removed by the
            // finalisation, and writing it once more would only store a state that is about to be
            // deleted.
            if (!task || !task->db_dirty || !task_is_active(task)) continue;
            // The flags change only when the writer accepts the task. A refused task stays dirty
            // and unsaved, although its id has already left the queue.
            if (db_upsert_task(main_db, task).ok) {
                dirty_flag_clear(task->db_dirty);
                task->db_saved = true;
            }
        }
        main_db.frame_flush_active = false;
        return settle();
    }
    // Ends the batch and pumps until nothing is pending, so that the row checks that follow read
    // what the server made of it.
    bool settle() {
        if (!db_async_sync_frame(main_db)) return false;
        return pump_until(main_db, [&] { return db_pending_count(main_db) == 0; });
    }
    void start_pipeline() { ASSERT_TRUE(db_async_start(main_db)) << log.dump(); }

    ChunkGroup* group = nullptr;
    Player* player = nullptr;
};

// The queue is shared under dirty_queue_mutex, so it is counted with the lock held. The tests
// expect 1, since a second mark of the same task must not add a second entry.
s64 queued_times(task_id id) {
    std::lock_guard lock(dirty_queue_mutex);
    return std::count(dirty_task_ids.begin(), dirty_task_ids.end(), id);
}

// The number in front of each row is the stored state: 1 queued, 2 assigned, 3 running. Each step
// changes the task in memory first, and the row follows only with the next flush.
TEST_F(TaskRows, ARowFollowsItsTaskThroughQueueAssignmentStartAndFinalisation) {
    start_pipeline();
    Brimlet* worker = unit();
    GatherTask* task = root<GatherTask>();
    // The id is copied because the finalisation removes the task, and the last checks still have
    // to look for its row and its entry in memory.
    const task_id id = task->id;

    // Made: the replication pass writes the dirty task, which only marks it for the flush.
    ASSERT_TRUE(db_upsert_task(*task).ok);
    // The write reports ok but there is no row yet: on a pipelined connection outside the flush it
    // is only a mark.
    EXPECT_EQ(row(id), "");
    ASSERT_TRUE(flush_tasks());
    EXPECT_EQ(row(id), "1 null null 0");

    ASSERT_TRUE(task_assign(task, worker));
    ASSERT_TRUE(flush_tasks());
    EXPECT_EQ(row(id), format("2 % null 0", UNIT));

    task_start(task);
    ASSERT_TRUE(flush_tasks());
    EXPECT_EQ(row(id), format("3 % null 0", UNIT));

    // A finished task is not written by the flush; its row leaves with the finalisation, which
    // the main loop runs with the flush's flag raised.
    task_complete(task, worker->id);
    ASSERT_TRUE(flush_tasks());
    // The row still says running although the task is complete, because the flush passes over
    // inactive tasks. Until the finalisation the table lags behind memory on purpose.
    EXPECT_EQ(row(id), format("3 % null 0", UNIT));
    main_db.frame_flush_active = true;
    // The delete is sent because the flag is raised. Outside the flush a pipelined delete sends
    // nothing and only cancels the task.
    EXPECT_EQ(finalize_finished_tasks(), 1);
    main_db.frame_flush_active = false;
    ASSERT_TRUE(settle()) << log.dump();
    EXPECT_EQ(row(id), "");
    EXPECT_EQ(get_task(id), nullptr);
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

TEST_F(TaskRows, TheWritersRefuseDeferAndReportAsTheyShould) {
    // The cases share this unit, id 10. Its entities row has to exist before the assigned craft is
    // written with it.
    Brimlet* worker = unit();
    struct Case {
        const char* name;
        std::function<std::string()> run;  // what happened, in a few words
        std::string expected;
    };
    // The cases run in this order on one world and depend on it. The second makes tasks 1 to 4,
    // the third task 5, the fourth 6 and 7, so the last one meets task 8, the number in its
    // expected text.
    const Case cases[] = {
        {"a null task is refused",
         [&] { return db_upsert_task(main_db, nullptr).error; }, "upsert.tasks: null task"},
        // The ids are the counter's, from 1 in case order.
        {"an assigned root has left the queue and is written with order 0; a child keeps its place",
         [&] {
             (void)root<GatherTask>();  // ahead of the craft in the queue
             CraftTask* craft = root<CraftTask>();
             CraftHaulTask first, second;
             init_task(first, OWNER, 0);
             init_task(second, OWNER, 0);
             (void)task_add_child(manager(), craft->id, first);
             // The second child has place 1 under craft 2, so its row reads "1 null 2 1". The
             // craft was second in the queue too, but once assigned it has no place there and is
             // written with 0.
             CraftHaulTask* later = task_add_child(manager(), craft->id, second);
             EXPECT_TRUE(task_assign(craft, worker));
             // The parent goes before the child, because the child's row names the craft's id as
             // its parent.
             EXPECT_TRUE(db_upsert_task(main_db, craft).ok);
             EXPECT_TRUE(db_upsert_task(main_db, later).ok);
             return row(craft->id) + " / " + row(later->id);
         },
         "2 10 null 0 / 1 null 2 1"},
        {"a statement the server rejects logs its context with at most 64 bytes of the data text",
         [&] {
             ExchangeDepositTask record;
             init_task(record, OWNER, 0);
             // A name of 100 characters makes the data text longer than the 64 bytes the log line
             // shows, so the cut has to happen.
             record.item_type_name = std::string(100, 'x');
             ExchangeDepositTask* task = task_add_root(manager(), record);
             // Account 999 passes the writer, which refuses only a missing owner, and fails at the
             // server. That is the path on which the context line is logged.
             task->owner_id = 999;  // no such account
             DbResult written = db_upsert_task(main_db, task);
             std::string context = log.find_starting("upsert.tasks context ");
             // Skips the nine characters of the label. The 64 bytes then give 128 hex digits and
             // 63 spaces, and the cut mark of four characters brings the length to 195.
             std::string hex = context.substr(context.find("data_hex=") + 9);
             // 64 bytes as hex pairs joined by spaces, then the cut mark.
             return format("ok=% error_set=% hex_len=% cut=%", written.ok, !written.error.empty(), s64(hex.size()),
                           hex.ends_with(" ..."));
         },
         "ok=false error_set=true hex_len=195 cut=true"},
        {"deleting an id without a row is ok; deleting a parent's row takes its children's",
         [&] {
             CraftTask* craft = root<CraftTask>();
             CraftHaulTask haul;
             init_task(haul, OWNER, 0);
             CraftHaulTask* child = task_add_child(manager(), craft->id, haul);
             EXPECT_TRUE(db_upsert_task(main_db, craft).ok);
             EXPECT_TRUE(db_upsert_task(main_db, child).ok);
             // On a synchronous connection a delete that finds no row is ok. On a pipelined one,
             // outside the flush, the same call for a task missing from memory is not ok.
             bool none = db_delete_task(main_db, 4242).ok;
             bool parent = db_delete_task(main_db, craft->id).ok;
             // Only the craft was deleted by a call, yet both rows read as empty: the database
             // removes the children along with their parent.
             return format("% % rows=%", none, parent, row(craft->id) + row(child->id));
         },
         "true true rows="},
        // Last: it leaves the connection pipelined.
        {"owner 0 is refused before any statement, also inside the frame flush",
         [&] {
             GatherTask* task = root<GatherTask>();
             // The owner is cleared after the task is in the tree, so it is the writer and not the
             // task system that meets the 0.
             task->owner_id = 0;
             std::string outside = db_upsert_task(main_db, task).error;
             EXPECT_TRUE(db_async_start(main_db));
             // Outside the flush the pipelined write would only be deferred. With the flag raised
             // it takes the sending path, which has to refuse the task before a statement is
             // queued.
             main_db.frame_flush_active = true;
             std::string inside = db_upsert_task(main_db, task).error;
             // The sum covers statements awaiting an answer as well as those not yet closed by a
             // sync, so 0 means that nothing at all was handed to the connection.
             s64 queued = db_pending_count(main_db) + main_db.unsynced_count;
             main_db.frame_flush_active = false;
             return format("% | % | queued=%", outside, inside, queued);
         },
         "upsert.tasks: task 8 has no owner_id | upsert.tasks: task 8 has no owner_id | queued=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected) << log.dump();
    }
}

TEST_F(TaskRows, PipelinedOutsideTheFlushWritesOnlyMarkAndTheFlushReportsWhatIsRefused) {
    start_pipeline();
    GatherTask* gather = root<GatherTask>();
    // Two upserts in one frame: one entry in the queue, nothing sent.
    EXPECT_TRUE(db_upsert_task(main_db, gather).ok);
    EXPECT_TRUE(db_upsert_task(main_db, gather).ok);
    // The second upsert finds the task already marked and adds nothing, so a task changed many
    // times in a frame costs one write.
    EXPECT_EQ(queued_times(gather->id), 1);
    EXPECT_EQ(db_pending_count(main_db) + main_db.unsynced_count, 0);

    // A class without a type id is refused only when the flush writes it.
    main_db.task_types.ids.erase("SowTask");
    SowTask* sow = root<SowTask>();
    // The deferral comes before the type lookup, so the caller gets ok and no error text. Nobody
    // calling outside the flush learns of the missing type, and the log of the flush is the only
    // place to find it.
    DbResult deferred = db_upsert_task(main_db, sow);
    EXPECT_TRUE(deferred.ok);
    EXPECT_TRUE(deferred.error.empty());
    EXPECT_FALSE(log.has("upsert.tasks: unknown task_type SowTask (not seeded)"));
    ASSERT_TRUE(flush_tasks());
    // Exactly one error is logged, and the other task of the same flush is still written: a
    // refusal stops neither the loop nor the batch.
    EXPECT_EQ(log.errors(), std::vector<std::string>{"upsert.tasks: unknown task_type SowTask (not seeded)"});
    EXPECT_EQ(row(gather->id), "1 null null 0");
    EXPECT_EQ(row(sow->id), "");

    // A delete outside the flush sends nothing: a live task is set CANCELLED (ok), a missing one
    // is not ok.
    DbResult found = db_delete_task(main_db, gather->id);
    DbResult missing = db_delete_task(main_db, 4242);
    EXPECT_TRUE(found.ok);
    // Only the task in memory changes. The row keeps state 1, as the last check of this block
    // shows, until a later step removes it.
    EXPECT_EQ(gather->state, TASK_STATE::CANCELLED);
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.empty());
    EXPECT_EQ(db_pending_count(main_db) + main_db.unsynced_count, 0);
    EXPECT_EQ(row(gather->id), "1 null null 0");

    // A rejected upsert's requeue marks the live task again; a task gone from memory is left to
    // the pipeline.
    dirty_flag_clear(gather->db_dirty);
    (void)db_take_dirty_queues();
    // The flag was cleared and the queue emptied just before, so the mark and the single entry can
    // only come from the requeue. The task is CANCELLED by now and is still found, since being in
    // memory is what counts.
    EXPECT_TRUE(db_requeue_mark_live_object("tasks", u64(gather->id)));
    EXPECT_TRUE(gather->db_dirty);
    EXPECT_EQ(queued_times(gather->id), 1);
    EXPECT_FALSE(db_requeue_mark_live_object("tasks", 4242));
}

// ---------------------------------------------------------------------------------------------
// The load

class TaskLoad : public TaskRows {
public:
    void SetUp() override {
        TaskRows::SetUp();
        // The rows below may name unit 7. It exists only in the table, so no unit in memory takes
        // part in the load.
        insert_unit_row(7);
    }

    s64 type_id(const char* name) const { return main_db.task_types.ids.at(name); }

    // One tasks row; parent and unit 0 as NULL, data null as SQL NULL.
    std::string tuple(u64 id, const char* type, u64 owner, u64 parent, u64 brimlet, int state, int order,
                      const char* data = nullptr) const {
        // Id 0 stands for "none" in the game, while the table uses NULL. For example, tuple(3,
        // "GatherTask", 1, 0, 7, 3, 0) gives (3, <type id>, 1, NULL, 7, 3, 3, 4, 0, NULL).
        auto id_or_null = [](u64 v) { return v == 0 ? std::string("NULL") : format("%", s64(v)); };
        // Every row gets the location 3, 4, which the check of the wood cuts relies on. The data
        // text is put between quotes as it is, so it must not contain a single quote.
        return format("(%, %, %, %, %, %, 3, 4, %, %)", s64(id), type_id(type), s64(owner), id_or_null(parent),
                      id_or_null(brimlet), state, order, data ? format("'%'", data) : std::string("NULL"));
    }
    void insert(const std::vector<std::string>& tuples) {
        // The case with an empty table passes no rows, and an INSERT with nothing after VALUES
        // would not parse.
        if (tuples.empty()) return;
        std::string sql =
            "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_brimlet_id, state, location_x, "
            "location_y, order_index, data) VALUES ";
        for (size_t i = 0; i < tuples.size(); ++i) sql += (i ? ", " : "") + tuples[i];
        ASSERT_EQ(db.exec(sql), "");
    }

    // The owner's queue with each task's tree: "id(child child(grandchild))", unit after '@'.
    std::string tree(task_id id) const {
        // A queue or a child list that still names a lost task shows as "?" and the id, so a
        // broken link fails the comparison instead of crashing the test.
        Task* task = get_task(id);
        if (!task) return format("?%", id);
        std::string out = format("%", id);
        // A queued task shows its id alone, which keeps the expected texts short and makes any
        // other state stand out after a colon.
        if (task->state != TASK_STATE::QUEUED) out += format(":%", task->state);
        if (task->assigned_brimlet_id != 0) out += format("@%", task->assigned_brimlet_id);
        if (!task->children.empty()) {
            out += "(";
            for (size_t i = 0; i < task->children.size(); ++i) out += (i ? " " : "") + tree(task->children[i]);
            out += ")";
        }
        return out;
    }
    // Reads the queue through the member player, so that pointer has to be the player the load
    // filled.
    std::string queue() {
        std::string out;
        for (task_id id : manager().taskqueue) out += (out.empty() ? "" : " ") + tree(id);
        return out;
    }
};

TEST_F(TaskLoad, RowsComeBackIntoQueuesAndTreesOrAreDeletedOrSkipped) {
    // Each case compares the owner's queue in memory, the ids left in the table and the closing
    // log line. These are checked apart because a skipped row may be either kept or deleted.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(TaskLoad&)> rows;
        std::string queue;   // what the owner's queue holds afterwards
        std::string table;   // the ids left in the table
        std::string line;    // the load's last line
        std::function<void(TaskLoad&)> check = nullptr;
    };
    const Case cases[] = {
        {"an empty table", [](TaskLoad&) { return std::vector<std::string>{}; }, "", "",
         "Loaded 0 active tasks from the database (0 skipped, 0 requeued)."},
        {"a RUNNING row comes back QUEUED without its unit and is rewritten at once",
         [](TaskLoad& t) { return std::vector<std::string>{t.tuple(3, "GatherTask", OWNER, 0, 7, 3, 0)}; }, "3", "3",
         "Loaded 1 active tasks from the database (0 skipped, 1 requeued).",
         [](TaskLoad& t) {
             // The load itself has rewritten the row: no flush runs in this test. The task
             // therefore comes back saved and clean, with nothing left for the next flush to do.
             EXPECT_EQ(t.row(3), "1 null null 0");
             EXPECT_TRUE(t.log.has("read.tasks: requeue task 3 type=GatherTask from state=RUNNING assigned_brimlet=7"));
             Task* task = get_task(3);
             ASSERT_NE(task, nullptr);
             EXPECT_TRUE(task->db_saved);
             EXPECT_FALSE(task->db_dirty);
             EXPECT_FALSE(task->dirty);
         }},
        {"a COMPLETED row is deleted and counted as skipped",
         [](TaskLoad& t) { return std::vector<std::string>{t.tuple(3, "GatherTask", OWNER, 0, 0, 4, 0)}; }, "", "",
         "Loaded 0 active tasks from the database (1 skipped, 0 requeued).",
         [](TaskLoad& t) {
             EXPECT_TRUE(t.log.has("read.tasks: deleting inactive persisted task 3 type=GatherTask state=COMPLETED."));
         }},
        {"roots and children in stored order, equal order indices in id order",
         [](TaskLoad& t) {
             // Roots sort by order index and then by id, so 20 with index 0 comes before 11 and 12
             // with index 1. The children follow the same rule: 23 has index 0, then 21 and 22
             // share index 1.
             return std::vector<std::string>{
                 t.tuple(12, "GatherTask", OWNER, 0, 0, 1, 1), t.tuple(11, "GatherTask", OWNER, 0, 0, 1, 1),
                 t.tuple(20, "CraftTask", OWNER, 0, 0, 1, 0),  t.tuple(23, "CraftHaulTask", OWNER, 20, 0, 1, 0),
                 t.tuple(21, "CraftHaulTask", OWNER, 20, 0, 1, 1), t.tuple(22, "CraftHaulTask", OWNER, 20, 0, 1, 1)};
         },
         "20(23 21 22) 11 12", "11,12,20,21,22,23", "Loaded 6 active tasks from the database (0 skipped, 0 requeued)."},
        {"a row whose parent is not loaded is deleted with its descendants",
         [](TaskLoad& t) {
             // The parent's state is invalid: it is skipped and stays.
             return std::vector<std::string>{t.tuple(30, "BuildTask", OWNER, 0, 0, 0, 0),
                                             t.tuple(31, "BuildsiteHaulTask", OWNER, 30, 0, 1, 0),
                                             t.tuple(32, "BuildsiteHaulTask", OWNER, 31, 0, 1, 0),
                                             t.tuple(33, "GatherTask", OWNER, 0, 0, 1, 0)};
         },
         "33", "30,33", "Loaded 1 active tasks from the database (3 skipped, 0 requeued).",
         [](TaskLoad& t) {
             // The three outcomes differ: 30 is skipped and kept, 31 is deleted because its parent
             // was not loaded, and 32 goes with 31. All three count as skipped, which makes the 3
             // in the closing line.
             EXPECT_TRUE(t.log.has("read.tasks: task 30 type=BuildTask has invalid active state=0; skipping."));
             EXPECT_TRUE(t.log.has("read.tasks: task 31 missing parent 30; deleting row."));
             EXPECT_EQ(get_task(31), nullptr);
             EXPECT_EQ(get_task(32), nullptr);
             EXPECT_EQ(task_index_count(), 1);
         }},
        {"a row whose owner has no player is skipped and kept, whatever its state",
         [](TaskLoad& t) {
             // Row 40 is COMPLETED and would be deleted if its owner had a player. It stays, so
             // the owner is checked before the state, and a row without a player is not touched at
             // all.
             return std::vector<std::string>{t.tuple(40, "GatherTask", 0, 0, 0, 4, 0),
                                             t.tuple(41, "GatherTask", 0, 0, 7, 2, 0)};
         },
         "", "40,41", "Loaded 0 active tasks from the database (2 skipped, 0 requeued).",
         [](TaskLoad& t) {
             EXPECT_TRUE(t.log.has("read.tasks: task 40 type=GatherTask has missing owner 0; skipping."));
             EXPECT_EQ(t.row(41), "2 7 null 0");
         }},
        {"an empty or NULL data text gives the class's defaults, a wood cut's optional tool included",
         [](TaskLoad& t) {
             return std::vector<std::string>{t.tuple(50, "WoodCutTask", OWNER, 0, 0, 1, 0, "{}"),
                                             t.tuple(51, "WoodCutTask", OWNER, 0, 0, 1, 1),
                                             t.tuple(52, "HuntTask", OWNER, 0, 0, 1, 2, "{\"target\": 99}")};
         },
         "50 51 52", "50,51,52", "Loaded 3 active tasks from the database (0 skipped, 0 requeued).",
         [](TaskLoad&) {
             // Row 50 has an empty object and row 51 has NULL, and both have to end in the same
             // defaults as a newly made wood cut.
             for (task_id id : {50, 51}) {
                 auto* cut = static_cast<WoodCutTask*>(get_task(id));
                 ASSERT_NE(cut, nullptr);
                 EXPECT_EQ(cut->task_type, type_of<WoodCutTask>());
                 EXPECT_EQ(cut->treeid, block_id(0));
                 EXPECT_EQ(cut->tool.action, TOOL_ACTION::WOODCUTTING);
                 EXPECT_EQ(cut->tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
                 EXPECT_EQ(cut->location, world_tile(3, 4));
             }
             // No entity 99 exists here, and the load takes the target as it stands without
             // looking it up.
             EXPECT_EQ(static_cast<HuntTask*>(get_task(52))->target, entity_id(99));
         }},
        {"rows that do not read are skipped and kept: a data text, a class never stored, a type id without a class",
         [](TaskLoad& t) {
             // The type goes into the table only and not into main_db.task_types. Row 62 is
             // therefore inserted by hand, as tuple finds types by name in that map.
             std::string unknown = t.db.query_value("INSERT INTO task_types(name) VALUES ('Gone') RETURNING id");
             EXPECT_EQ(t.db.exec(format("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y) "
                                        "VALUES (62, %, 1, 1, 0, 0)",
                                        unknown)),
                       "");
             // Row 60 has a text where a number belongs. Row 61 has no data at all but is of a
             // class without a stored form, and it is reported with the same message.
             return std::vector<std::string>{t.tuple(60, "HuntTask", OWNER, 0, 0, 1, 0, "{\"target\": \"x\"}"),
                                             t.tuple(61, "WalkTask", OWNER, 0, 0, 1, 1)};
         },
         "", "60,61,62", "Loaded 0 active tasks from the database (3 skipped, 0 requeued).",
         [](TaskLoad& t) {
             EXPECT_TRUE(t.log.has("read.tasks: invalid subtype JSON for task 60 type=HuntTask; skipping."));
             EXPECT_TRUE(t.log.has("read.tasks: invalid subtype JSON for task 61 type=WalkTask; skipping."));
             EXPECT_EQ(t.log.count_starting("read.tasks: task 62 has unknown task_type id="), 1);
         }},
        {"the ids 5 and 40 leave the task counter at 41",
         [](TaskLoad& t) {
             // The counter has to stand one above the highest loaded id, 40 + 1, or a new task
             // could take the id of a stored one.
             return std::vector<std::string>{t.tuple(5, "GatherTask", OWNER, 0, 0, 1, 0),
                                             t.tuple(40, "GatherTask", OWNER, 0, 0, 1, 1)};
         },
         "5 40", "5,40", "Loaded 2 active tasks from the database (0 skipped, 0 requeued).",
         [](TaskLoad&) { EXPECT_EQ(next_task_id.load(), 41u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's player goes together with its queue. The load is compared with the
        // task index further down, so no task may be left over from an earlier case.
        clear_players();
        ASSERT_EQ(db.exec("DELETE FROM tasks"), "");
        // The counter goes back to 1, so that the case which expects 41 sees only what its own
        // load did.
        next_task_id.store(1);
        Player record;
        record.id = OWNER;
        record.task_manager = create_task_manager();
        player = put_player(record);
        insert(c.rows(*this));
        // Cleared after the rows are in place, so the last text in the log is the load's closing
        // line.
        log.clear();

        DbTaskLoad load = db_read_tasks(main_db);
        ASSERT_TRUE(load.ok) << load.error;
        EXPECT_EQ(queue(), c.queue);
        EXPECT_EQ(ids_in_table(), c.table);
        std::vector<std::string> texts = log.texts();
        // back() on an empty list is undefined, so this check has to end the test before the next
        // line reads it.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.line) << log.dump();
        EXPECT_EQ(load.loaded, task_index_count());
        if (c.check) c.check(*this);
    }
}

TEST_F(TaskLoad, ASkippedRowsIdIsNeverGivenToANewTask) {
    // Above every loaded id, kept in the table because its owner has no player.
    insert({tuple(5, "GatherTask", OWNER, 0, 0, 1, 0), tuple(70, "GatherTask", 0, 0, 0, 1, 0)});
    ASSERT_TRUE(db_read_tasks(main_db).ok);
    // Only loaded rows raise the counter here, so it stands at 5 + 1 although row 70 is still in
    // the table. On its own that would let a new task reach 70 later on.
    EXPECT_EQ(next_task_id.load(), 6u);
    // Start-up raises the object counters past the stored rows after the load.
    ASSERT_TRUE(db_raise_object_id_watermarks(main_db).ok);
    GatherTask* fresh = root<GatherTask>();
    // The highest stored id is 70, skipped or not, so the next task is 71. The raise has to come
    // after the load and before the first new task.
    EXPECT_EQ(fresh->id, task_id(71));
    ASSERT_TRUE(db_upsert_task(main_db, fresh).ok);
    // An upsert under id 70 would have replaced the stored row's owner with 1. The 0 shows that
    // the row is untouched.
    EXPECT_EQ(value("SELECT owner_id FROM tasks WHERE id = 70"), "0");
}

TEST_F(TaskLoad, ACraftTreeNamingNoItemClassIsCancelledBySeekingNeverServed) {
    insert({tuple(80, "CraftTask", OWNER, 0, 0, 1, 0,
                  "{\"workshopid\": 0, \"craftorderid\": 0, \"item_type\": \"NoSuchItem\"}"),
            tuple(81, "CraftHaulTask", OWNER, 80, 0, 1, 0,
                  "{\"workshopid\": 0, \"item_type\": \"NoSuchItem\", \"itemamount\": 2}")});
    ASSERT_TRUE(db_read_tasks(main_db).ok);
    auto* craft = static_cast<CraftTask*>(get_task(80));
    auto* haul = static_cast<CraftHaulTask*>(get_task(81));
    ASSERT_NE(craft, nullptr);
    ASSERT_NE(haul, nullptr);
    // An unknown item name does not make the row unreadable. The task loads with a null item type,
    // and the other members of the same text are still read, the amount of 2 among them.
    EXPECT_FALSE(craft->item_type);
    EXPECT_FALSE(haul->item_type);
    EXPECT_EQ(haul->itemamount, 2);

    Brimlet* worker = unit();
    // The unit comes upon the craft while looking for work. A tree without an item cannot be
    // served, so it is cancelled whole, and the unit stays free.
    brimlet_seek_task(*worker);
    EXPECT_EQ(craft->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
    EXPECT_FALSE(worker->assigned);
    EXPECT_TRUE(manager().taskqueue.empty());
    // Finalised as the main loop does it, the rows leave the table.
    main_db.frame_flush_active = true;
    // Both tasks of the tree are finalised, the craft and its haul. The connection is synchronous
    // in this test, so the rows are gone as soon as the call returns, with nothing to settle.
    EXPECT_EQ(finalize_finished_tasks(), 2);
    main_db.frame_flush_active = false;
    EXPECT_EQ(ids_in_table(), "");
}

TEST_F(TaskLoad, ApplyingARowToALiveTaskNeedsItsClassAndAReadableText) {
    insert({tuple(90, "HuntTask", OWNER, 0, 0, 1, 0, "{\"target\": 5}")});
    ASSERT_TRUE(db_read_tasks(main_db).ok);
    auto* hunt = static_cast<HuntTask*>(get_task(90));
    ASSERT_NE(hunt, nullptr);
    // All cases act on the same live task, so they build on each other: the target stays 5 through
    // the first three and becomes 8 only in the last.
    struct Case {
        const char* name;
        Type type;
        std::string_view data;
        bool applied;
        u64 target;
        TASK_STATE state;
    };
    const Case cases[] = {
        {"another class changes nothing", type_of<GatherTask>(), "{\"bushid\": 3}", false, 5, TASK_STATE::QUEUED},
        {"a text that does not read changes nothing", type_of<HuntTask>(), "{\"target\": \"x\"}", false, 5,
         TASK_STATE::QUEUED},
        {"an empty text keeps the class's members", type_of<HuntTask>(), "", true, 5, TASK_STATE::ASSIGNED},
        {"a text sets them", type_of<HuntTask>(), "{\"target\": 8}", true, 8, TASK_STATE::RUNNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mark set before each call. An applied row clears the claimed tool to 0, while a
        // refused one must leave the 77.
        hunt->claimed_tool_id = 77;
        // The refused cases pass CANCELLED, a state that none of them expects, so a row applied in
        // part would show in the state check.
        TASK_STATE next = c.applied ? c.state : TASK_STATE::CANCELLED;
        EXPECT_EQ(db_apply_task_to_existing(c.type, 90, OWNER, 0, 0, next, world_tile(6, 7), c.data), c.applied);
        EXPECT_EQ(hunt->target, entity_id(c.target));
        EXPECT_EQ(hunt->state, c.state);
        EXPECT_EQ(hunt->claimed_tool_id, item_id(c.applied ? 0 : 77));
    }
    // An id without a live task is refused, even with a matching class and a text that reads: this
    // call changes tasks and does not make them.
    EXPECT_FALSE(db_apply_task_to_existing(type_of<HuntTask>(), 4242, OWNER, 0, 0, TASK_STATE::QUEUED, {}, ""));
}

}  // namespace
