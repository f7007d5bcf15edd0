// The nine migration scripts against real databases: fresh, partly migrated, up to date, and
// a script that fails part-way.
#include <gtest/gtest.h>

#include <vector>

#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;
using DbMigrations = DbFixture;

// Keeps the runner's own progress lines in log order and drops the rest, such as statement errors.
// Comparing the whole vector then catches a missing, repeated or misplaced line, which a search
// for single lines would not.
std::vector<std::string> migration_lines(const db_test::LogCapture& log) {
    std::vector<std::string> out;
    for (const std::string& text : log.texts())
        if (text.starts_with("Applied migration") || text.starts_with("Database migrations:") ||
            text.starts_with("Database schema up to date"))
            out.push_back(text);
    return out;
}

TEST_F(DbMigrations, FreshDatabaseReachesVersionNineWithItsSeeds) {
    // Connects without migrating, so that the run below meets an empty database.
    connect(state);
    DbResult migrated = run_migrations(state);
    ASSERT_TRUE(migrated.ok) << migrated.error;
    std::vector<std::string> expected;
    for (int v = 1; v <= 9; ++v) expected.push_back("Applied migration " + std::to_string(v) + ".");
    expected.push_back("Database migrations: applied 9 (schema now at version 9).");
    EXPECT_EQ(migration_lines(log), expected);

    EXPECT_EQ(value("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
              "1,2,3,4,5,6,7,8,9");
    // The world clock starts at 21600 seconds, which is six hours of game time.
    EXPECT_EQ(value("SELECT elapsed_game_seconds::text FROM world_clock WHERE id = 1"), "21600");
    // Joining the rows in id order into one string makes an extra or missing seed row fail as well
    // as a wrong value. The id counters start at 2 because of these two users.
    EXPECT_EQ(value("SELECT string_agg(id || ':' || username || ':' || colour || ':' || subscription_id, ',' "
                    "ORDER BY id) FROM users"),
              "0:gaia:-1:0,1:ondrel:-1:1");
    EXPECT_EQ(value("SELECT string_agg(id || ':' || stripe_subscription_id || ':' || status, ',' ORDER BY id) "
                    "FROM subscriptions"),
              "0:gaia:active,1:dev-admin:active");
    // A script that adds or drops a table in the public schema has to change this number too.
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), "21");
    // The ordinal position follows the order in which columns were added, so this also fixes where
    // the later scripts put theirs, such as the camera columns at the end.
    EXPECT_EQ(value("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                    "WHERE table_name = 'users'"),
              "id,username,password,colour,firstname,lastname,email,subscription_id,created,"
              "starting_bundle_issued,camera_x,camera_y,camera_position_set");
    // Both flags are joined as text. A deferrable, initially deferred key is checked at commit, so
    // within one transaction a child task may be stored before its parent.
    EXPECT_EQ(value("SELECT condeferrable::text || condeferred::text FROM pg_constraint "
                    "WHERE conname = 'tasks_parent_id_fkey'"),
              "truetrue");
    // Eighteen names are listed, so a missing or renamed index lowers the count. An index that is
    // not in the list goes unnoticed.
    EXPECT_EQ(value("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname IN ("
                    "'blocks_xy', 'blocks_generated_xy', 'entities_xy', 'entities_deleted_xy', 'stockpiles_owner', "
                    "'stockpiles_bounds', 'stockpile_slots_item', 'tasks_owner', 'tasks_parent', 'tasks_type', "
                    "'item_slots_owner', 'item_slots_xy', 'player_contracts_one_active_liege', "
                    "'player_contracts_liege_status', 'player_contracts_vassal_status', "
                    "'player_contract_terms_contract', 'chunk_claims_owner', 'chunk_claims_spiral_index')"),
              "18");
    // A vassal has at most one active contract; a contract needs two different players.
    EXPECT_EQ(db.exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES "
                      "(1, 0, 1, 0, 2)"),
              "");
    // The id is new, so the refusal comes from the second row with status 2 for vassal 1, not from
    // the primary key.
    EXPECT_NE(db.exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES "
                      "(2, 0, 1, 0, 2)"),
              "");
    // Status 1 keeps this row clear of the active contract rule; what is refused is player 1 as
    // both liege and vassal.
    EXPECT_NE(db.exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES "
                      "(3, 1, 1, 1, 1)"),
              "");
    // The clock table takes no second row.
    EXPECT_NE(db.exec("INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (2, 0)"), "");

    // A second start-up finds nothing to do.
    log.clear();
    migrated = run_migrations(state);
    ASSERT_TRUE(migrated.ok) << migrated.error;
    EXPECT_EQ(migration_lines(log), std::vector<std::string>{"Database schema up to date (version 9)."});
}

TEST_F(DbMigrations, DatabaseAtVersionThreeGetsTheOtherSix) {
    connect(state);
    auto all = migration_table();
    ASSERT_EQ(all.size(), 9u);
    // Passing just the first three scripts builds an older database from the real table instead of
    // a hand-written copy of its schema.
    ASSERT_TRUE(run_migrations(state, all.first(3)).ok);
    // Shows that the camera columns are not in the first three scripts, so a later one has to add
    // them.
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.columns WHERE column_name = 'camera_x'"), "0");
    log.clear();
    DbResult migrated = run_migrations(state);
    ASSERT_TRUE(migrated.ok) << migrated.error;
    EXPECT_EQ(migration_lines(log),
              (std::vector<std::string>{"Applied migration 4.", "Applied migration 5.", "Applied migration 6.",
                                        "Applied migration 7.", "Applied migration 8.", "Applied migration 9.",
                                        "Database migrations: applied 6 (schema now at version 9)."}));
}

TEST_F(DbMigrations, FailingScriptLeavesNothingAndStopsTheRun) {
    connect(state);
    std::vector<Migration> table(migration_table().begin(), migration_table().end());
    // The first statement succeeds and the second fails. The new table must vanish with the
    // failure, which shows that a script is undone as a whole.
    table.push_back({10, "CREATE TABLE half_done (a int);\nSELECT no_such_column FROM world_clock;"});
    // This script would succeed by itself. It is here to show that the run ends at the first
    // failure.
    table.push_back({11, "CREATE TABLE never_tried (a int);"});
    DbResult migrated = run_migrations(state, table);
    ASSERT_FALSE(migrated.ok);
    EXPECT_TRUE(migrated.error.starts_with(
        "migration 10 failed: migrate.v10 failed: ERROR:  column \"no_such_column\" does not exist"))
        << migrated.error;
    // The server's message contains a line break, which the log stores in escaped form, so the
    // error has to be escaped before it is looked up.
    EXPECT_EQ(log.count(db_test::escaped(migrated.error)), 1) << log.dump();
    EXPECT_EQ(log.count_starting("migrate.v10 failed: ERROR:"), 1);
    EXPECT_FALSE(log.has("Applied migration 10."));
    // Scripts 1 to 9 ran in the same call and stay applied; the failure undoes script 10 alone.
    EXPECT_EQ(value("SELECT max(version) FROM schema_migrations"), "9");
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('half_done', "
                    "'never_tried')"),
              "0");
    // The connection is usable again after the rollback.
    PGresult* result = PQexec(state.connection, "SELECT 1");
    // Inside a transaction that is still aborted, even this SELECT would be refused.
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    PQclear(result);

    // An empty script is skipped and leaves no version row; a recorded version the table does
    // not hold still counts as the current one.
    ASSERT_EQ(db.exec("INSERT INTO schema_migrations (version) VALUES (12)"), "");
    log.clear();
    const Migration blank[] = {{11, " \t\r\n "}};
    ASSERT_TRUE(run_migrations(state, blank).ok);
    // The current version is the largest recorded one, 12, although the table passed in ends at
    // 11.
    EXPECT_EQ(migration_lines(log), std::vector<std::string>{"Database schema up to date (version 12)."});
    EXPECT_EQ(value("SELECT count(*) FROM schema_migrations WHERE version = 11"), "0");
}

TEST_F(DbMigrations, ScriptEightHealsAnimalsThatAreStoredDeadButNotDeleted) {
    connect(state);
    // Stops just before script 8, so that the rows below are already stored when it runs.
    ASSERT_TRUE(run_migrations(state, migration_table().first(7)).ok);
    // The rows cover health of zero, below zero and above zero, a deleted animal, and two further
    // types.
    ASSERT_EQ(db.exec("INSERT INTO entity_types (id, name) VALUES (1, 'Cow'), (2, 'Pig'), (3, 'Brimlet');"
                      "INSERT INTO entities (id, entity_type, x, y, health, deleted) VALUES "
                      "(10, 1, 0, 0, 0, false), (11, 1, 0, 0, -4, false), (12, 1, 0, 0, 0, true), "
                      "(13, 1, 0, 0, 50, false), (20, 2, 0, 0, 0, false), (30, 3, 0, 0, 0, false)"),
              "");
    ASSERT_TRUE(run_migrations(state).ok);
    // Cows 10 and 11 go from 0 and -4 to 100 and pig 20 goes to 80. Row 12 is deleted, row 13 is
    // alive and row 30 has a type the script leaves out, so those three keep their health.
    EXPECT_EQ(value("SELECT string_agg(id || ':' || health, ',' ORDER BY id) FROM entities"),
              "10:100,11:100,12:0,13:50,20:80,30:0");
}

TEST_F(DbMigrations, SchemaResetAndMigrateAgainGivesAFreshDatabase) {
    connect(state);
    ASSERT_TRUE(run_migrations(state).ok);
    // A mark in the old data: reading 21600 again at the end proves that the clock row was seeded
    // anew.
    ASSERT_EQ(db.exec("UPDATE world_clock SET elapsed_game_seconds = 5"), "");
    // Dropping the schema also removes schema_migrations, so the next run finds no recorded
    // version and starts from script 1.
    EXPECT_TRUE(db_exec_ddl(state, "DROP SCHEMA public CASCADE"));
    EXPECT_TRUE(db_exec_ddl(state, "CREATE SCHEMA public"));
    EXPECT_TRUE(db_exec_ddl(state, "GRANT ALL ON SCHEMA public TO public"));
    log.clear();
    ASSERT_TRUE(run_migrations(state).ok);
    EXPECT_TRUE(log.has("Database migrations: applied 9 (schema now at version 9)."));
    EXPECT_EQ(value("SELECT elapsed_game_seconds FROM world_clock"), "21600");

    log.clear();
    EXPECT_FALSE(db_exec_ddl(state, "DROP TABLE no_such_table"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].flags & LOG_ERROR);
    // The line break that ends the server's message appears as the characters \x0A, while the one
    // before SQL: is a real line break.
    EXPECT_EQ(lines[0].text,
              "db_exec_ddl failed: ERROR:  table \"no_such_table\" does not exist\\x0A\nSQL: DROP TABLE no_such_table");
}

}  // namespace
