// A failed statement in a pipelined batch, against the real test database: wherever it sits in
// its batch, whatever texts are prepared for the first time around it, and with later batches
// already on their way, the results stay matched to their statements, every good write lands
// and the bad one is dropped after its retries.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/game/server/db_test_support.h"

namespace {

using namespace std::chrono_literals;
using db_test::DbFixture;

constexpr const char* UPSERT_SQL =
    "INSERT INTO pipe_rows (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
// A second text of the same table, so that a batch can hold a text's first use.
constexpr const char* UPSERT_OTHER_SQL =
    "INSERT INTO pipe_rows AS r (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
constexpr const char* CHILD_SQL =
    "INSERT INTO child_rows (id, parent_id) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET parent_id = "
    "EXCLUDED.parent_id";
// Its foreign key is checked only at the commit, so a bad row fails the batch's sync.
constexpr const char* LATE_SQL =
    "INSERT INTO late_rows (id, parent_id) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET parent_id = "
    "EXCLUDED.parent_id";

// One write of a case: `bad` ones break a CHECK (v < 100) or a foreign key every time.
struct Write {
    enum Kind : u8 { UPSERT, UPSERT_OTHER, CHILD, LATE } kind = UPSERT;
    s64 id = 0;
    s64 v = 0;
    bool bad = false;
};
using Batch = std::vector<Write>;

struct Case {
    const char* name;
    // Texts used (and so prepared) before the case's batches; the rest get their first use in them.
    std::vector<Write::Kind> warm;
    // Sent one after another without waiting, each closed by its own sync.
    std::vector<Batch> batches;
    // Batches sent once the first ones settled.
    std::vector<Batch> later;
    const char* pipe_rows;
    const char* child_rows;
    const char* late_rows = "";
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

bool refers(Write::Kind kind) { return kind == Write::CHILD || kind == Write::LATE; }
std::string table_of(Write::Kind kind) {
    return kind == Write::CHILD ? "child_rows" : kind == Write::LATE ? "late_rows" : "pipe_rows";
}
// A good child row names row 1, which every case has.
Write good(s64 id, Write::Kind kind = Write::UPSERT) { return Write{kind, id, refers(kind) ? 1 : id, false}; }
Write bad(s64 id, Write::Kind kind = Write::UPSERT) { return Write{kind, id, refers(kind) ? 999 : 500, true}; }

class DbBatches : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        ASSERT_EQ(db.exec("CREATE TABLE pipe_rows (id int8 PRIMARY KEY, v int8 NOT NULL CHECK (v < 100))"), "");
        ASSERT_EQ(db.exec("CREATE TABLE child_rows (id int8 PRIMARY KEY, parent_id int8 REFERENCES pipe_rows(id))"),
                  "");
        ASSERT_EQ(db.exec("CREATE TABLE late_rows (id int8 PRIMARY KEY, parent_id int8 REFERENCES pipe_rows(id) "
                          "DEFERRABLE INITIALLY DEFERRED)"),
                  "");
        ASSERT_EQ(db.exec("INSERT INTO pipe_rows VALUES (1, 1)"), "");
        connect(state);
        ASSERT_TRUE(db_async_start(state)) << log.dump();
    }

    bool send(const Write& write) {
        DbParams params;
        params.add_int8(write.id);
        params.add_int8(write.v);
        const char* sql = write.kind == Write::CHILD          ? CHILD_SQL
                          : write.kind == Write::LATE         ? LATE_SQL
                          : write.kind == Write::UPSERT_OTHER ? UPSERT_OTHER_SQL
                                                              : UPSERT_SQL;
        // A constant text, as the pipeline keeps it.
        std::string_view table = write.kind == Write::CHILD  ? "child_rows"
                                 : write.kind == Write::LATE ? "late_rows"
                                                             : "pipe_rows";
        return db_async_send_params(state, "upsert", table, u64(write.id), sql, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    }
    void send_batches(const std::vector<Batch>& batches) {
        for (const Batch& batch : batches) {
            for (const Write& write : batch) ASSERT_TRUE(send(write)) << log.dump();
            ASSERT_TRUE(db_async_sync_frame(state));
            // Hands the batch over without waiting for any result.
            db_async_pump(state);
        }
    }
};

class DbFailedBatch : public DbBatches, public ::testing::WithParamInterface<Case> {};

TEST_P(DbFailedBatch, GoodWritesLandAndTheBadOneIsDroppedAfterItsRetries) {
    const Case& c = GetParam();
    // The warm-up rows are written again by the case where it needs them.
    for (Write::Kind kind : c.warm) ASSERT_TRUE(send(Write{kind, 1, 1}));
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    ASSERT_EQ(log.count_starting("db pipeline batch committed id="), c.warm.empty() ? 0 : 1) << log.dump();
    log.clear();

    send_batches(c.batches);
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    send_batches(c.later);
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();

    EXPECT_EQ(value("SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM pipe_rows"), c.pipe_rows) << log.dump();
    EXPECT_EQ(value("SELECT coalesce(string_agg(id || '>' || parent_id, ',' ORDER BY id), '') FROM child_rows"),
              c.child_rows)
        << log.dump();
    EXPECT_EQ(value("SELECT coalesce(string_agg(id || '>' || parent_id, ',' ORDER BY id), '') FROM late_rows"),
              c.late_rows)
        << log.dump();
    EXPECT_EQ(log.count_containing("expected sync"), 0) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline pump guard exhausted"), 0) << log.dump();
    EXPECT_EQ(log.count_containing("does not exist"), 0) << log.dump();
    EXPECT_EQ(log.count_containing("already exists"), 0) << log.dump();
    s64 bad_writes = 0;
    for (const Batch& batch : c.batches)
        for (const Write& write : batch) {
            if (!write.bad) continue;
            ++bad_writes;
            std::string label = "upsert." + table_of(write.kind) + " id=" + std::to_string(write.id);
            EXPECT_EQ(log.count_containing(label + " failed status=PGRES_FATAL_ERROR"), 3) << label << log.dump();
            EXPECT_EQ(log.count("db pipeline dropped " + label + " after 3 consecutive failed batches"), 1)
                << label << log.dump();
        }
    EXPECT_EQ(log.count_containing(" failed status="), 3 * bad_writes) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline dropped "), bad_writes) << log.dump();
    EXPECT_TRUE(state.failed_batches.empty());
    EXPECT_EQ(state.prepare_due.prepare_follows, -1);
}

const Case CASES[] = {
    {"FailingFirst", {Write::UPSERT}, {{bad(2), good(3), good(4)}, {good(5)}}, {{good(6)}}, "1=1,3=3,4=4,5=5,6=6", ""},
    {"FailingInTheMiddle", {Write::UPSERT}, {{good(3), bad(2), good(4)}, {good(5)}}, {{good(6)}},
     "1=1,3=3,4=4,5=5,6=6", ""},
    {"FailingLast", {Write::UPSERT}, {{good(3), good(4), bad(2)}, {good(5)}}, {{good(6)}}, "1=1,3=3,4=4,5=5,6=6", ""},
    // Every text's first use falls inside the failing batch: the failing statement's own, and
    // one before and one after it, each used again by name in the same batch.
    {"FirstUsesInsideTheFailingBatch",
     {},
     {{good(3, Write::UPSERT_OTHER), good(4, Write::UPSERT_OTHER), bad(2), good(5), good(6),
       good(7, Write::CHILD)},
      {good(8), good(9, Write::UPSERT_OTHER)}},
     {{good(10), good(11, Write::UPSERT_OTHER), good(12, Write::CHILD)}},
     "1=1,3=3,4=4,5=5,6=6,8=8,9=9,10=10,11=11",
     "7>1,12>1"},
    {"FailingFirstUseOfItsText",
     {Write::UPSERT},
     {{good(3), bad(2, Write::UPSERT_OTHER), good(4, Write::UPSERT_OTHER), good(5)}, {good(6, Write::UPSERT_OTHER)}},
     {{good(7, Write::UPSERT_OTHER)}},
     "1=1,3=3,4=4,5=5,6=6,7=7",
     ""},
    // A foreign key to a parent without a row, as a child row written before its parent's.
    {"ForeignKeyViolation",
     {Write::UPSERT},
     {{good(3), bad(20, Write::CHILD), good(4)}, {good(5), good(21, Write::CHILD)}},
     {{good(22, Write::CHILD)}},
     "1=1,3=3,4=4,5=5",
     "21>1,22>1"},
    {"TwoFailingBatchesInARow",
     {Write::UPSERT},
     {{good(3), bad(2)}, {bad(12, Write::UPSERT_OTHER), good(4), good(5, Write::CHILD)}, {good(6)}},
     {{good(7), good(8, Write::UPSERT_OTHER)}},
     "1=1,3=3,4=4,6=6,7=7,8=8",
     "5>1"},
    // The batch's statements all run and its commit fails: the error comes in place of the
    // sync's result, which still follows it.
    {"CommitFailsAtTheSync",
     {Write::UPSERT},
     {{good(3), bad(30, Write::LATE), good(4)}, {good(5), good(31, Write::LATE)}},
     {{good(6), good(32, Write::LATE)}},
     "1=1,3=3,4=4,5=5,6=6",
     "",
     "31>1,32>1"},
};

// The first use of many texts in one batch, whose results all arrive in one read: each brings
// its prepare's result too, and the pump matches them all in one go.
TEST_F(DbBatches, ManyFirstUsesInOneBatchAreMatchedInOnePump) {
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i)
        texts.push_back("INSERT INTO pipe_rows AS r" + std::to_string(i) + " (id, v) VALUES ($1, $2)");
    for (int i = 0; i < 12; ++i) {
        DbParams params;
        params.add_int8(10 + i);
        params.add_int8(i);
        ASSERT_TRUE(db_async_send_params(state, "upsert", "pipe_rows", u64(10 + i), texts[size_t(i)].c_str(),
                                         params.count, params.types, params.values, params.lengths, params.formats,
                                         DB_FORMAT_TEXT, PGRES_COMMAND_OK));
    }
    ASSERT_TRUE(db_async_sync_frame(state));
    // The server answers the batch at its sync, in one piece.
    ASSERT_EQ(PQflush(state.connection), 0);
    ASSERT_EQ(db_wait_socket(state.connection, false, std::chrono::steady_clock::now() + 5s), DB_SOCKET_READY);
    ASSERT_TRUE(run_frames_until_settled()) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline pump guard exhausted"), 0) << log.dump();
    EXPECT_EQ(log.count_starting("db pipeline batch committed id=1 statements=12"), 1) << log.dump();
    EXPECT_EQ(value("SELECT count(*) FROM pipe_rows WHERE v = id - 10"), "12");
}

INSTANTIATE_TEST_SUITE_P(Cases, DbFailedBatch, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
