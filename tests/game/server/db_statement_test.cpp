// The connection record and the statement conventions, against the real test database.
#include <gtest/gtest.h>

#include <regex>

#include "engine/format.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;
using db_test::LogCapture;

using DbConnection = DbFixture;

// The name of the fixture's fresh database is searched for in place of the whole connection
// string, so a log line that quoted even the part naming the database would fail the last check.
TEST_F(DbConnection, ConnectLogsItsStartAndFinishButNeverTheConnectionString) {
    connect(state);
    EXPECT_NE(state.connection, nullptr);
    EXPECT_TRUE(log.has("Database connection starting."));
    EXPECT_TRUE(log.has("connect.postgres sql=\"PQconnectdb\""));
    // The pattern must match the whole line, so anything added after the milliseconds with three
    // decimals fails here.
    std::string finish = log.find_starting("connect.postgres ok ");
    EXPECT_TRUE(std::regex_match(finish, std::regex(R"(connect\.postgres ok \d+\.\d{3}ms)"))) << finish;
    EXPECT_EQ(log.count_containing(db.name()), 0) << log.dump();
}

// No fixture is used, as no server is needed: libpq takes a host starting with a slash as a
// directory for a Unix socket, so the attempt fails without touching the network.
TEST(DbConnect, UnreachableServerGivesOneErrorLineAndLeavesTheRecordDisconnected) {
    LogCapture log;
    DbState record;
    // A value other than the initial one shows at the end whether disconnecting keeps the batch
    // counter.
    record.next_batch_id = 7;
    DbResult result =
        db_connect(record, "host=/nonexistent-brimlets-dir port=5432 user=postgres password=hunter2secret dbname=x");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.starts_with("Connection to database failed: ")) << result.error;
    // Being longer than the bare prefix means that a reason follows it.
    EXPECT_GT(result.error.size(), std::string("Connection to database failed: ").size());
    EXPECT_EQ(record.connection, nullptr);
    std::vector<db_test::LoggedLine> errors;
    for (const auto& line : log.lines())
        if (line.flags & LOG_ERROR) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    // The log escapes control bytes, such as the newline in a libpq message, so the raw error text
    // has to be escaped before the two are compared.
    EXPECT_EQ(errors[0].text, db_test::escaped(result.error));
    EXPECT_EQ(errors[0].bits & TOPIC_MASK, TOPIC_DATABASE);
    EXPECT_EQ(log.count_containing("hunter2secret"), 0);

    // Closing a record that never connected only resets it, as often as it is asked.
    db_disconnect(record);
    db_disconnect(record);
    EXPECT_EQ(record.connection, nullptr);
    EXPECT_EQ(record.next_batch_id, 7u);
}

// The arrays are first checked locally, entry by entry, and then sent to the server, whose text
// rendering proves that it decodes the same values.
TEST_F(DbConnection, ParametersTravelInTheirEncodings) {
    DbParams params;
    params.add_int8(-2);
    // Bit 62 plus 5 is 4611686018427387909, which still fits a signed int8. Its first byte is 0x40
    // and its last 0x05, so a wrong byte order would show.
    params.add_u64((u64(1) << 62) | 5);
    params.add_float4(0.1f);
    params.add_float8(21600.0);
    params.add_bool(true);
    params.add_text("it's \"quoted\"");
    params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    ASSERT_EQ(params.count, 7);

    // 20, 700 and 701 are the server's type OIDs for int8, float4 and float8. 0 leaves the type to
    // the server, which takes it from the casts in the query below.
    const Oid types[] = {20, 20, 700, 701, 0, 0, 20};
    const int formats[] = {1, 1, 0, 0, 0, 0, 1};
    for (int i = 0; i < params.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(params.types[i], types[i]);
        EXPECT_EQ(params.formats[i], formats[i]);
    }
    EXPECT_EQ(params.lengths[0], 8);
    // Binary integers travel with the highest byte first, so -2 ends in fe. The explicit length of
    // 8 matters for the next value, whose zero bytes would otherwise end the string early.
    EXPECT_EQ(std::string(params.values[0], 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
    EXPECT_EQ(std::string(params.values[1], 8), std::string("\x40\0\0\0\0\0\0\x05", 8));
    // The float is written as "0.1" and not with the digits that widening 0.1f to a double brings
    // out.
    EXPECT_STREQ(params.values[2], "0.1");
    EXPECT_STREQ(params.values[3], "21600");
    EXPECT_STREQ(params.values[4], "true");
    EXPECT_EQ(params.values[6], nullptr);
    EXPECT_EQ(params.lengths[6], 0);
    // A broken array stops the process in this call, so getting past it is the check.
    db_assert_params_valid("test", params.count, params.values, params.lengths, params.formats);

    connect(state);
    // The final 0 asks for text results. The null parameter is turned into a boolean by IS NULL,
    // so its column reads "true" and can't be confused with an empty string.
    PGresult* result = PQexecParams(state.connection,
                                    "SELECT $1::int8::text, $2::int8::text, $3::float4::text, $4::float8::text, "
                                    "$5::boolean::text, $6::text, ($7::int8 IS NULL)::text",
                                    params.count, params.types, params.values, params.lengths, params.formats, 0);
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
    const char* expected[] = {"-2", "4611686018427387909", "0.1", "21600", "true", "it's \"quoted\"", "true"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(db_text_value(result, 0, i), expected[i]) << i;
    PQclear(result);
}

// Values are rounded to six decimals, then trailing zeros and a bare point go: 0.1234567 gives
// 0.123457, and 21600.000000 gives 21600. A negative value that rounds to zero loses its sign, and
// 1e21 is written out without an exponent.
TEST(DbStatement, FloatsAreSentAsSixDigitFixedPointText) {
    struct Case {
        f64 value;
        const char* text;
    };
    const Case cases[] = {
        {21600.0, "21600"},       {12.3456789, "12.345679"}, {-0.0, "0"},
        {-3.5, "-3.5"},           {0.0000001, "0"},          {-0.0000001, "0"},
        {f64(0.1f), "0.1"},       {1.5, "1.5"},              {1234.5678901234, "1234.56789"},
        {1e21, "1000000000000000000000"}, {32.0, "32"},      {0.1234567, "0.123457"},
    };
    for (const Case& c : cases) {
        DbParams params;
        params.add_float8(c.value);
        EXPECT_STREQ(params.values[0], c.text) << c.value;
    }
}

TEST_F(DbConnection, ParseNextTakesOneAboveAStoredMaximum) {
    connect(state);
    struct Case {
        const char* select;
        const char* column;
        u64 next;
        bool ok;
    };
    // The largest maximum accepted is 9223372036854775806, whose successor is the last int8 value.
    // A stored 9223372036854775807 is refused because nothing above it fits the column. Negative,
    // null and partly numeric text and a missing column are refused too, each with next left at 0.
    const Case cases[] = {
        {"SELECT '0'::text AS v", "v", 1, true},
        {"SELECT '41'::text AS v", "v", 42, true},
        {"SELECT '9223372036854775806'::text AS v", "v", 9223372036854775807ull, true},
        {"SELECT '-1'::text AS v", "v", 0, false},
        {"SELECT '9223372036854775807'::text AS v", "v", 0, false},
        {"SELECT NULL::text AS v", "v", 0, false},
        {"SELECT '12abc'::text AS v", "v", 0, false},
        {"SELECT '41'::text AS v", "w", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.select) + " / " + c.column);
        PGresult* result = PQexec(state.connection, c.select);
        ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
        DbNextId next = parse_next(result, c.column);
        EXPECT_EQ(next.ok, c.ok);
        EXPECT_EQ(next.next, c.next);
        PQclear(result);
    }
}

TEST(DbStatement, HexPreviewShowsAtMostTheMaximum) {
    EXPECT_EQ(db_hex_preview("", 64), "");
    // The length is given explicitly, and the brace ends the hex escape before it: it is not a hex
    // digit and comes out as 7b.
    EXPECT_EQ(db_hex_preview(std::string("\x0a\xff{", 3), 64), "0a ff 7b");
    std::string pairs64;
    for (int i = 0; i < 64; ++i) pairs64 += i ? " 61" : "61";
    EXPECT_EQ(db_hex_preview(std::string(64, 'a'), 64), pairs64);
    // One byte over the limit still shows 64 pairs, and the dots mark the cut.
    EXPECT_EQ(db_hex_preview(std::string(65, 'a'), 64), pairs64 + " ...");
}

TEST_F(DbConnection, ResultCheckNamesTheStatementAndTheServerMessage) {
    connect(state);
    DbResultCheck none = db_result_ok(nullptr, PGRES_COMMAND_OK, "read", "things");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "read.things failed: no PGresult");

    PGresult* result = PQexec(state.connection, "SELECT * FROM missing_table");
    DbResultCheck failed = db_result_ok(result, PGRES_TUPLES_OK, "read", "things");
    // The result is freed before the check is read, so the check has to hold its own copy of the
    // server's message.
    PQclear(result);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, PGRES_FATAL_ERROR);
    EXPECT_TRUE(failed.error.starts_with("read.things failed: ERROR:  relation \"missing_table\" does not exist"))
        << failed.error;
    // The server's message keeps its closing newline, which the log line further down shows as
    // \x0A.
    EXPECT_EQ(failed.error.back(), '\n');

    result = PQexec(state.connection, "SELECT 1");
    DbResultCheck fine = db_result_ok(result, PGRES_TUPLES_OK, "read", "things");
    PQclear(result);
    EXPECT_TRUE(fine.ok);
    EXPECT_EQ(fine.error, "");

    // Each failure is one error line whose message is the whole error text.
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
        if (line.flags & LOG_ERROR) errors.push_back(line.text);
    // Two lines for three checks: the successful one logs no error.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "read.things failed: no PGresult");
    EXPECT_TRUE(errors[1].starts_with("read.things failed: ERROR:  relation")) << errors[1];
    EXPECT_TRUE(errors[1].ends_with("\\x0A")) << errors[1];
}

TEST_F(DbConnection, SynchronousCommandsReportTheirOutcome) {
    connect(state);
    ASSERT_EQ(db.exec("CREATE TABLE things (id int8 PRIMARY KEY)"), "");
    DbParams params;
    params.add_int8(3);
    DbResult inserted =
        db_send_or_exec_params(state, "INSERT INTO things (id) VALUES ($1)", params, "create", "things", 3);
    EXPECT_TRUE(inserted.ok) << inserted.error;
    // The same parameters are sent again, so id 3 breaks the primary key and the error has to come
    // back from the call itself.
    DbResult again =
        db_send_or_exec_params(state, "INSERT INTO things (id) VALUES ($1)", params, "create", "things", 3);
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(again.error.starts_with("create.things failed: ERROR:  duplicate key value")) << again.error;
    EXPECT_EQ(value("SELECT count(*) FROM things"), "1");
}

// A read logs its SQL text, while an upsert logs only its length, 22 characters for the first
// call. An empty params text leaves the params part out.
TEST(DbStatement, BeginAndFinishLines) {
    LogCapture log;
    f64 start = db_log_begin("upsert", "blocks", "INSERT INTO blocks ...", "id=4");
    (void)db_log_begin("upsert", "blocks", "INSERT", "");
    (void)db_log_begin("read", "world_clock", "SELECT 1", "");
    (void)db_log_begin("read", "world_clock", "SELECT 1", "a=b");
    db_log_finish("read", "world_clock", 3, "", start);
    db_log_finish("read", "world_clock", 0, "elapsed=2", start);
    // A row count of -1 leaves out the rows part, whereas 0 above is a real count and is printed.
    db_log_finish("upsert", "world_clock", -1, "", start);
    db_log_finish("upsert", "world_clock", -1, "elapsed=2", start);
    auto texts = log.texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "upsert.blocks sql_len=22 params=id=4");
    EXPECT_EQ(texts[1], "upsert.blocks sql_len=6");
    EXPECT_EQ(texts[2], "read.world_clock sql=\"SELECT 1\"");
    EXPECT_EQ(texts[3], "read.world_clock sql=\"SELECT 1\" params=a=b");
    const char* finish[] = {R"(read\.world_clock ok rows=3 \d+\.\d{3}ms)", R"(read\.world_clock ok rows=0 \d+\.\d{3}ms elapsed=2)",
                            R"(upsert\.world_clock ok \d+\.\d{3}ms)", R"(upsert\.world_clock ok \d+\.\d{3}ms elapsed=2)"};
    // The four begin lines come first, so the finish lines start at index 4.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match(texts[size_t(4 + i)], std::regex(finish[i]))) << texts[size_t(4 + i)];
    auto lines = log.lines();
    EXPECT_TRUE(lines[0].flags & LOG_VERY_VERBOSE_ONLY);
    EXPECT_TRUE(lines[4].flags & LOG_VERBOSE_ONLY);

    // Below the very verbose level the begin line is not even formatted.
    log.clear();
    context.verbosity = VERBOSITY_VERBOSE;
    (void)db_log_begin("read", "world_clock", "SELECT 1", "");
    EXPECT_TRUE(log.texts().empty());
}

TEST(DbStatementDeathTest, BrokenParameterArraysStopTheProcess) {
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork, which keeps threads of the parent from disturbing it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const char byte = 'x';
    struct Case {
        const char* value;
        int length;
        int format;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped parentheses. Each row breaks one
    // rule: no negative length, no length on a null value, and exactly 8 bytes for a binary
    // parameter.
    const Case cases[] = {
        {&byte, -1, 0, "upsert.blocks param 0 has negative length -1"},
        {nullptr, 3, 0, "upsert.blocks param 0 has length 3 but null value"},
        {&byte, 4, 1, "upsert.blocks binary param 0 length 4 != size_of\\(s64\\)"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.value};
        int lengths[] = {c.length};
        int formats[] = {c.format};
        EXPECT_DEATH(db_assert_params_valid("upsert.blocks", 1, values, lengths, formats), c.message);
    }
}

}  // namespace
