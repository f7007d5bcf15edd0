// The nonblocking pipeline against the real test database: batches that commit, batches that a
// CHECK constraint rolls back, a statement that never stops failing, a backend that is killed,
// a database that does not answer, a second thread, and nested barriers.
#include <gtest/gtest.h>

#include <regex>

#include "engine/threading.h"
#include "tests/game/server/db_test_support.h"

namespace {

using namespace std::chrono_literals;
using db_test::DbFixture;
using db_test::Session;

// Running this twice with the same values gives the same row, so a rolled back write can be sent
// again. When two values for one id are sent, the one that runs last stays.
constexpr const char* UPSERT_SQL =
    "INSERT INTO pipe_rows (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
constexpr const char* DELETE_SQL = "DELETE FROM pipe_rows WHERE id = $1";
// Uses a table of its own, so a lock can hold up this statement while writes to pipe_rows go on.
constexpr const char* LAG_SQL = "INSERT INTO lag_rows (id) VALUES ($1)";

// Each test starts with two empty tables and a connection in pipeline mode, owned by the thread
// that runs the test. The helpers queue a write the way game code would; nothing commits until a
// frame sync, a drain or a barrier closes the batch and the results are pumped.
class DbPipeline : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        ASSERT_EQ(db.exec("CREATE TABLE pipe_rows (id int8 PRIMARY KEY, v int8 NOT NULL)"), "");
        ASSERT_EQ(db.exec("CREATE TABLE lag_rows (id int8 PRIMARY KEY)"), "");
        connect(state);
        ASSERT_TRUE(db_async_start(state)) << log.dump();
    }

    // True means the statement was accepted into the open batch, not that the row is stored. The
    // names and the id passed along appear in the log lines that the tests look up.
    bool upsert(s64 id, s64 v) {
        DbParams params;
        params.add_int8(id);
        params.add_int8(v);
        return db_async_send_params(state, "upsert", "pipe_rows", u64(id), UPSERT_SQL, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    }
    bool remove(s64 id) {
        DbParams params;
        params.add_int8(id);
        return db_async_send_params(state, "delete", "pipe_rows", u64(id), DELETE_SQL, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    }
    // Returns the table as one string in id order, for example "1=10,2=20". An empty table gives
    // an empty string.
    std::string rows() const { return value("SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM pipe_rows"); }
};

TEST_F(DbPipeline, ThreeStatementsCommitAsOneBatch) {
    EXPECT_TRUE(log.has("db pipeline owner thread established thread=0"));
    EXPECT_TRUE(log.has("db pipeline mode active nonblocking=true next_batch=1"));
    ASSERT_TRUE(upsert(1, 10));
    ASSERT_TRUE(upsert(2, 20));
    ASSERT_TRUE(upsert(3, 30));
    // Before any sync there is one pending record for each statement, so the sequence and the
    // pending count rise together from 1 to 3.
    for (int i = 1; i <= 3; ++i) {
        std::string line = "db pipeline queued batch=1 sequence=" + std::to_string(i) + " upsert.pipe_rows id=" +
                           std::to_string(i) + " pending_results=" + std::to_string(i);
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
    }
    ASSERT_TRUE(db_async_sync_frame(state));
    // Three statements plus one record for the sync make four pending results.
    EXPECT_TRUE(log.has("db pipeline batch submitted id=1 statements=3 pending_results=4"));
    ASSERT_EQ(state.pending_results.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state.pending_results[size_t(i)].sequence, i + 1);
    // The sync record is last in the queue and carries the batch's statement count, since its
    // result decides the fate of those three.
    EXPECT_EQ(state.pending_results[3].kind, DB_PENDING_SYNC);
    EXPECT_EQ(state.pending_results[3].statement_count, 3);

    ASSERT_TRUE(pump_until(state, [&] { return db_pending_count(state) == 0; })) << log.dump();
    // The space after the id keeps a search for batch 1 from matching batch 10 or later.
    std::string committed = log.find_starting("db pipeline batch committed id=1 ");
    EXPECT_TRUE(std::regex_match(committed, std::regex(R"(.* statements=3 elapsed_ms=\d+\.\d{3} pending_results=0)")))
        << committed;
    EXPECT_EQ(log.count_starting("db pipeline result batch=1 sequence="), 3);
    EXPECT_EQ(rows(), "1=10,2=20,3=30");
    // Every record matched: the queue is emptied.
    EXPECT_TRUE(state.pending_results.empty());
    EXPECT_EQ(state.pending_head, 0);

    // A frame without writes sends no sync and opens no batch.
    log.clear();
    EXPECT_TRUE(db_async_sync_frame(state));
    // Batch 1 used the first number. The empty frame takes none, so the next batch is still 2.
    EXPECT_EQ(state.next_batch_id, 2u);
    EXPECT_EQ(log.count_starting("db pipeline batch submitted"), 0);
}

TEST_F(DbPipeline, RolledBackBatchIsWrittenAgainWholeInTheNextOne) {
    ASSERT_TRUE(upsert(10, 10));
    // Row 10 commits in batch 1, before the constraint exists, so that the next batch has a stored
    // row to delete.
    ASSERT_TRUE(run_frames_until_settled());
    ASSERT_EQ(db.exec("ALTER TABLE pipe_rows ADD CONSTRAINT v_small CHECK (v < 100)"), "");
    log.clear();

    ASSERT_TRUE(upsert(1, 1));
    ASSERT_TRUE(remove(10));
    // Breaks v < 100 as the third of four statements, so one batch holds two successes, one
    // failure and one statement after the failure.
    ASSERT_TRUE(upsert(2, 500));
    ASSERT_TRUE(upsert(3, 3));
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(pump_until(state, [&] { return log.count_starting("db pipeline batch rolled back") > 0; }))
        << log.dump();

    // A statement's own OK does not mean its write is kept. The batch is one transaction, and the
    // later failure undoes this one too.
    EXPECT_EQ(log.count_starting("db pipeline result batch=2 sequence=1 upsert.pipe_rows id=1 status=PGRES_COMMAND_OK"),
              1);
    EXPECT_EQ(log.count_starting("db pipeline result batch=2 sequence=2 delete.pipe_rows id=10 status=PGRES_COMMAND_OK"),
              1);
    std::string failed = log.find_starting("db batch=2 sequence=3 upsert.pipe_rows id=2 failed status=PGRES_FATAL_ERROR: ");
    EXPECT_NE(failed.find("violates check constraint \"v_small\""), std::string::npos) << log.dump();
    // After an error the server skips the remaining statements up to the next sync, so this one
    // never ran and is not to blame.
    EXPECT_TRUE(log.has("db batch=2 sequence=4 upsert.pipe_rows id=3 skipped because its frame batch was aborted."));
    std::string rolled = log.find_starting("db pipeline batch rolled back id=2 ");
    EXPECT_TRUE(std::regex_match(rolled, std::regex(R"(.* statements=4 elapsed_ms=\d+\.\d{3})"))) << rolled;
    // Row 10 is back because its delete was undone, and row 1 is absent although its upsert
    // reported success.
    EXPECT_EQ(rows(), "10=10");
    // The mark has to be down again before the next batch, whose results must not be taken for
    // skipped ones.
    EXPECT_FALSE(state.batch_aborted);
    // All four writes, the two whose own result was fine included, wait in the next batch.
    EXPECT_EQ(state.unsynced_count, 4);
    EXPECT_EQ(log.count_starting("db pipeline requeued "), 4);

    ASSERT_EQ(db.exec("ALTER TABLE pipe_rows DROP CONSTRAINT v_small"), "");
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline batch committed id=3 statements=4"), 1) << log.dump();
    // Without the constraint the same four writes run in their old order: row 10 is deleted and
    // row 2 gets its 500.
    EXPECT_EQ(rows(), "1=1,2=500,3=3");
    EXPECT_TRUE(state.failed_batches.empty());
}

TEST_F(DbPipeline, StatementThatKeepsFailingIsDroppedAfterThreeBatches) {
    ASSERT_EQ(db.exec("ALTER TABLE pipe_rows ADD CONSTRAINT v_small CHECK (v < 100)"), "");
    ASSERT_TRUE(upsert(1, 1));
    ASSERT_TRUE(upsert(2, 500));
    ASSERT_TRUE(upsert(3, 3));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    // Batches 1, 2 and 3 each carry all three writes and fail on row 2. It is dropped after the
    // third, and batch 4 commits the two that are left.
    EXPECT_EQ(log.count_starting("db pipeline batch rolled back id="), 3) << log.dump();
    EXPECT_EQ(log.count_containing("upsert.pipe_rows id=2 failed status=PGRES_FATAL_ERROR"), 3);
    EXPECT_EQ(log.count("db pipeline dropped upsert.pipe_rows id=2 after 3 consecutive failed batches"), 1);
    EXPECT_EQ(log.count_starting("db pipeline batch committed id=4 statements=2"), 1) << log.dump();
    EXPECT_EQ(rows(), "1=1,3=3");
    // The failure counts are gone once the batch has committed.
    EXPECT_TRUE(state.failed_batches.empty());

    // The connection goes on with later batches.
    ASSERT_TRUE(upsert(4, 4));
    ASSERT_TRUE(run_frames_until_settled());
    EXPECT_EQ(rows(), "1=1,3=3,4=4");
}

TEST_F(DbPipeline, RequeuedWriteNeverOverwritesALaterOneOfTheSameRow) {
    ASSERT_EQ(db.exec("ALTER TABLE pipe_rows ADD CONSTRAINT v_small CHECK (v < 100)"), "");
    ASSERT_TRUE(upsert(5, 1));
    ASSERT_TRUE(upsert(2, 500));
    ASSERT_TRUE(db_async_sync_frame(state));
    // The next frame writes row 5 again before the first batch's results are in.
    ASSERT_TRUE(upsert(5, 7));
    // Batch 1 fails because of row 2, while batch 2 commits row 5 with 7. Sending the old value 1
    // again in a later batch would put it on top of the 7, so that write must give way.
    ASSERT_TRUE(db_async_sync_frame(state));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(rows(), "5=7");
}

TEST_F(DbPipeline, DrainThatGetsNoAnswerEndsAtItsDeadline) {
    Session blocker(db.url());
    ASSERT_TRUE(blocker.ok());
    // This lock conflicts with the one an INSERT takes, so the upsert waits inside the server
    // without an error and no result arrives.
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE pipe_rows IN ACCESS EXCLUSIVE MODE;"), "");
    ASSERT_TRUE(upsert(1, 1));
    auto start = std::chrono::steady_clock::now();
    // The upsert has not been followed by a frame sync, so the drain has to close the open batch
    // itself before it can wait for it.
    EXPECT_FALSE(db_async_drain(state, 0.5));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under the half second deadline to allow for clock differences.
    // The upper one leaves room for a slow machine but still proves that the wait ends.
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(log.count_starting("db pipeline drain timed out after "), 1) << log.dump();

    // Once the database answers, the next drain completes and the write is there.
    ASSERT_EQ(blocker.exec("ROLLBACK"), "");
    // The drain that timed out kept the write pending, so nothing has to be queued again.
    EXPECT_TRUE(db_async_drain(state));
    EXPECT_EQ(log.count_starting("db pipeline drain complete pending="), 1);
    EXPECT_EQ(rows(), "1=1");
}

TEST_F(DbPipeline, KilledBackendEndsTheDrainAtOnce) {
    Session blocker(db.url());
    // The lock keeps the upsert unfinished, so the backend dies with a batch still open.
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE pipe_rows IN ACCESS EXCLUSIVE MODE;"), "");
    ASSERT_TRUE(upsert(1, 1));
    ASSERT_TRUE(db_async_sync_frame(state));
    db_async_pump(state);
    // One record for the upsert and one for its sync.
    ASSERT_EQ(db_pending_count(state), 2);

    int pid = PQbackendPID(state.connection);
    // A third session does the killing, as the blocker must keep its transaction open and the
    // tested connection is in pipeline mode.
    Session admin(db.url());
    ASSERT_EQ(admin.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"), "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db_async_drain(state, DB_FENCE_TIMEOUT_SECONDS));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // This line tells a drain that noticed the lost connection from one that ran into its
    // deadline.
    EXPECT_EQ(log.count_starting("db pipeline drain stopped: connection lost "), 1) << log.dump();
    // The lock has to go first, or the upsert written again after the reset would wait on it.
    ASSERT_EQ(blocker.exec("ROLLBACK"), "");

    // The shut-down drain does not give up on a lost connection: it resets it within its
    // deadline and writes what the lost batch held. Closing then does not wait again.
    EXPECT_TRUE(db_async_shutdown(state)) << log.dump();
    EXPECT_EQ(log.count_starting("Database connection lost: "), 1) << log.dump();
    EXPECT_EQ(log.count_starting("Database connection restored after "), 1) << log.dump();
    EXPECT_EQ(rows(), "1=1");
    start = std::chrono::steady_clock::now();
    db_disconnect(state);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(state.connection, nullptr);
}

// A thread function receives a single pointer, so this carries the fixture in and the outcome
// back.
struct ForeignCall {
    DbPipeline* test = nullptr;
    // Starts as true, so the test passes only if the refused call really returned false.
    bool sent = true;
    // Starts at the owner's index 0, so a nonzero value shows that the other thread ran and stored
    // its own.
    u32 thread_index = 0;
};

TEST_F(DbPipeline, AnotherThreadIsRefusedAndNamed) {
    ForeignCall call{this};
    Thread thread;
    ASSERT_TRUE(thread_start(
        thread, "db foreign",
        [](void* data) {
            auto* call = static_cast<ForeignCall*>(data);
            call->thread_index = context.thread_index;
            call->sent = call->test->upsert(1, 1);
            db_async_pump(call->test->state);
        },
        &call, 4096));
    // The struct lives on this stack and is written by the thread, so it may be read, or go out of
    // scope, only after the join.
    thread_join(thread);
    EXPECT_FALSE(call.sent);
    ASSERT_NE(call.thread_index, 0u);
    std::string owner = "owner_thread=0 current_thread=" + std::to_string(call.thread_index);
    EXPECT_EQ(log.count("db pipeline thread violation operation=send " + owner), 1) << log.dump();
    EXPECT_EQ(log.count("db pipeline thread violation operation=pump " + owner), 1);
    // The refused send queued nothing, and the check did not hand ownership to the calling thread.
    EXPECT_EQ(db_pending_count(state), 0);
    EXPECT_EQ(state.owner_thread, 0u);
}

TEST_F(DbPipeline, NestedBarrierLeavesTheConnectionSynchronousUntilTheOuterEnds) {
    ASSERT_TRUE(upsert(1, 1));
    {
        DbSyncBarrier outer(state, "outer");
        ASSERT_TRUE(outer.ok());
        EXPECT_TRUE(outer.left_pipeline());
        EXPECT_FALSE(state.pipeline_active);
        // The upsert was not synced yet, so one result is pending and one statement waits for its
        // sync. The barrier has to drain both before it can leave pipeline mode.
        EXPECT_TRUE(log.has("db synchronous barrier begin reason=\"outer\" pending_results=1 unsynced=1"));
        EXPECT_EQ(log.count_starting("db synchronous barrier ready reason=\"outer\" elapsed_ms="), 1);
        {
            DbSyncBarrier inner(state, "inner");
            EXPECT_TRUE(inner.ok());
            // The pipeline is already off, so the inner barrier changes nothing and remembers
            // that. Its end must then leave the mode alone, or the rest of the outer section would
            // run in pipeline mode.
            EXPECT_FALSE(inner.left_pipeline());
        }
        EXPECT_FALSE(state.pipeline_active);
        // The drain committed the write, and synchronous statements run on the connection.
        PGresult* result = PQexec(state.connection, "SELECT count(*) FROM pipe_rows");
        // libpq refuses PQexec in pipeline mode, so getting a value here also proves that the
        // connection is synchronous.
        EXPECT_EQ(db_text_value(result, 0, 0), "1");
        PQclear(result);
    }
    EXPECT_TRUE(state.pipeline_active);
    EXPECT_EQ(log.count("db synchronous barrier end reason=\"outer\""), 1);
    EXPECT_EQ(log.count_containing("reason=\"inner\""), 0) << log.dump();

    // The plain pair: begin without a pipeline is ok and silent, and its end enters pipeline mode.
    ASSERT_TRUE(db_sync_barrier_begin(state, "plain"));
    log.clear();
    EXPECT_TRUE(db_sync_barrier_begin(state, "again"));
    EXPECT_TRUE(log.texts().empty());
    // The plain functions do not count nesting: after two begins, this single end already returns
    // to pipeline mode. Code that may be nested needs the class, which knows whether it left the
    // pipeline.
    EXPECT_TRUE(db_sync_barrier_end(state, "again"));
    EXPECT_TRUE(state.pipeline_active);
    EXPECT_TRUE(log.has("db synchronous barrier end reason=\"again\""));
}

TEST_F(DbPipeline, MatchedRecordsLeaveTheQueueWhileTheDatabaseLags) {
    Session blocker(db.url());
    // Just lag_rows is locked, so the batches on pipe_rows can commit while the last one waits.
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE lag_rows IN ACCESS EXCLUSIVE MODE;"), "");
    // Each frame closes a batch of one statement, so the loop creates 300 statement records and
    // 300 sync records.
    for (s64 i = 1; i <= 300; ++i) {
        ASSERT_TRUE(upsert(i, i));
        ASSERT_TRUE(db_async_sync_frame(state));
    }
    DbParams params;
    params.add_int8(1);
    ASSERT_TRUE(db_async_send_params(state, "create", "lag_rows", 1, LAG_SQL, params.count, params.types,
                                     params.values, params.lengths, params.formats, DB_FORMAT_TEXT,
                                     PGRES_COMMAND_OK));
    ASSERT_TRUE(db_async_sync_frame(state));
    // The two records left are the blocked insert and its sync.
    ASSERT_TRUE(pump_until(state, [&] { return db_pending_count(state) == 2; })) << db_pending_count(state);
    // In all 602 records went through the queue. Matched ones must be removed from the front while
    // others still wait, or the queue would grow for as long as the database lags.
    EXPECT_LE(state.pending_results.size(), 64u);
    // Batches commit independently, so the 300 rows are stored although a later batch is stuck.
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows"), "300");

    ASSERT_EQ(blocker.exec("ROLLBACK"), "");
    EXPECT_TRUE(db_async_drain(state));
    EXPECT_EQ(value("SELECT count(*) FROM lag_rows"), "1");
    EXPECT_TRUE(state.pending_results.empty());
}

TEST_F(DbPipeline, StatementsWaitingForTheSocketKeepTheirOrder) {
    ASSERT_EQ(db.exec("CREATE TABLE big_rows (id int8 PRIMARY KEY, t text NOT NULL)"), "");
    Session blocker(db.url());
    ASSERT_EQ(blocker.exec("BEGIN; LOCK TABLE big_rows IN ACCESS EXCLUSIVE MODE;"), "");
    constexpr const char* sql =
        "INSERT INTO big_rows (id, t) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET t = EXCLUDED.t";
    // The database waits for the lock and stops reading, so the socket fills up; each row is
    // written twice, and the second value must win.
    for (int round = 0; round < 2; ++round) {
        for (s64 id = 1; id <= 100; ++id) {
            DbParams params;
            params.add_int8(id);
            // A round sends 100 values of 32 KiB, about 3 MiB, filled with 'a' in the first round
            // and 'b' in the second.
            params.add_text(std::string(32 * 1024, char('a' + round)));
            ASSERT_TRUE(db_async_send_params(state, "upsert", "big_rows", u64(id), sql, params.count, params.types,
                                             params.values, params.lengths, params.formats, DB_FORMAT_TEXT,
                                             PGRES_COMMAND_OK));
        }
        ASSERT_TRUE(db_async_sync_frame(state));
        db_async_pump(state);
    }
    // The socket takes no more output, so the remaining statements wait in the program's own list.
    EXPECT_TRUE(state.output_blocked);
    EXPECT_FALSE(state.unsent.empty());
    // Each round makes 100 statements and one sync, and two rounds give 202. Unsent statements
    // count as pending too.
    EXPECT_EQ(db_pending_count(state), 202);

    ASSERT_EQ(blocker.exec("ROLLBACK"), "");
    // The drain has to send the waiting statements as well as read the results, so it is given a
    // longer deadline.
    ASSERT_TRUE(db_async_drain(state, 30.0)) << log.dump();
    EXPECT_TRUE(state.unsent.empty());
    // If a waiting statement were overtaken by a later one for the same id, some row would end up
    // with the 'a' text.
    EXPECT_EQ(value("SELECT count(*) FROM big_rows WHERE t LIKE 'b%'"), "100");
    EXPECT_EQ(log.count_starting("db pipeline batch committed id="), 2);
}

TEST_F(DbPipeline, CommandsJoinTheBatchWithoutWaiting) {
    DbParams params;
    params.add_int8(8);
    params.add_int8(80);
    // In pipeline mode an ok result means just that the statement was queued. The unsynced count
    // of 1 and the empty table below show that nothing has run to a commit yet.
    DbResult queued = db_send_or_exec_params(state, UPSERT_SQL, params, "upsert", "pipe_rows", 8);
    EXPECT_TRUE(queued.ok);
    EXPECT_EQ(state.unsynced_count, 1);
    EXPECT_EQ(rows(), "");
    // The frame sync commits the command together with whatever else the frame queued, so the
    // caller never waits for the database.
    ASSERT_TRUE(run_frames_until_settled());
    EXPECT_EQ(rows(), "8=80");
}

}  // namespace
