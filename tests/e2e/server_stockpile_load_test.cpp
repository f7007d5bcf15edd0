// The server binary loads the stored stockpiles at start-up: the counts are recounted from the
// slot rows and written back, and each occupied slot is reported as waiting for its stack.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/server/database.h"
#include "game/server/migrations.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;
using test_support::TestDatabase;

using test_support::joined;

namespace {

constexpr const char* kReady = test_support::SERVER_READY_LINE;


TEST(ServerStockpileLoad, StoredCountsAreRecountedAndWrittenBack) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    {
        // The tables must exist before rows can be inserted, so the migrations run here, ahead of
        // the server. Disconnecting comes before the assertion because a failed ASSERT returns at
        // once and would skip it.
        DbState schema;
        ASSERT_TRUE(db_connect(schema, db.url().c_str()).ok);
        DbResult migrated = run_migrations(schema);
        db_disconnect(schema);
        ASSERT_TRUE(migrated.ok) << migrated.error;
    }
    // Row 3 holds no 2 or 6 and row 9 holds no 0, so the "3 2 6;9 0 0" expected below can only be
    // values the server wrote. Stockpile 9 gets no slot rows at all.
    ASSERT_EQ(db.exec("INSERT INTO stockpiles VALUES (3, 1, 10, 20, 13, 22, 99, 42), (9, 1, 5, 5, 3, 8, 4, 6)"), "");
    ASSERT_EQ(db.exec("INSERT INTO stockpile_slots VALUES (3, 12, 21, 77, 4), (3, 10, 20, 0, 2), (3, 13, 21, 0, 4)"),
              "");

    ServerProcess server;
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                              .env = {{"BRIMLETS_DATABASE_URL", db.url()}},
                              .make_logs_directory = true}));
    ASSERT_TRUE(server.wait_for_line(kReady, 30s)) << server.stdout_text() << server.stderr_text();
    server.send_signal(SIGTERM);
    // The tables are queried only after the process has exited, so no write of the server can
    // still be under way.
    ASSERT_EQ(server.wait_exit(60s), 0) << server.stderr_text();

    EXPECT_EQ(db.query_value("SELECT string_agg(concat_ws(' ', id, \"current\", capacity), ';' ORDER BY id) FROM "
                             "stockpiles"),
              "3 2 6;9 0 0");
    // Loading neither adds nor deletes slot rows.
    EXPECT_EQ(db.query_value("SELECT count(*) FROM stockpile_slots"), "3");
    std::vector<std::string> lines = server.lines();
    std::vector<std::string> warnings;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(warnings),
                 [](const std::string& line) { return line.starts_with("[Warning] [Database] "); });
    // Of the three slots only {12, 21} names an item, 77; the other two hold 0 there and must stay
    // silent. Comparing whole vectors also catches an extra or repeated warning.
    EXPECT_EQ(warnings, std::vector<std::string>{"[Warning] [Database] read.stockpile_slots: stockpile 3 slot {12, 21} "
                                                 "references item 77 before item persistence is available."})
        << joined(lines);
    auto errors = std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) { return line.starts_with("[Error] [Database]"); });
    EXPECT_EQ(errors, 0) << joined(lines);
}

}  // namespace
