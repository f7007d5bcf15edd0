// The server binary seeds the type-name tables on its first start and inserts nothing on the
// next: the stored ids of the class names stay what the first start gave them.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace {

// Every type-name row of the four tables, in one text ("entity_types:1:Cow;...").
std::string type_rows(test_support::TestDatabase& db) {
    return db.query_value(
        "SELECT string_agg(t || ':' || id || ':' || name, ';' ORDER BY t, id) FROM ("
        "SELECT 'block_types' AS t, id, name FROM block_types UNION ALL "
        "SELECT 'entity_types', id, name FROM entity_types UNION ALL "
        "SELECT 'item_types', id, name FROM item_types UNION ALL "
        "SELECT 'task_types', id, name FROM task_types) AS rows");
}

TEST(ServerTypeNames, TheFirstStartSeedsTheTablesAndASecondInsertsNothing) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    test_support::ServerProcess first;
    ASSERT_TRUE(test_support::run_until_heartbeat(first, db.url()));
    std::string seeded = type_rows(db);
    EXPECT_EQ(db.query_value("SELECT string_agg(id || ':' || name, ',' ORDER BY id) FROM entity_types"),
              "1:Cow,2:Brimlet,3:Pig");
    EXPECT_EQ(db.query_value("SELECT (SELECT count(*) FROM block_types) || ' ' || (SELECT count(*) FROM item_types)"
                             " || ' ' || (SELECT count(*) FROM task_types)"),
              "9 9 14");

    test_support::ServerProcess second;
    ASSERT_TRUE(test_support::run_until_heartbeat(second, db.url()));
    EXPECT_EQ(type_rows(db), seeded);
}

}  // namespace
