// The fixture of the claim and starter-state tests: a fresh migrated database with its type
// names and the main connection on it, the server's outbox and an empty world with one active
// group; accounts are users rows with their players records.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "game/chunk.h"
#include "game/player.h"
#include "game/server/account_rows.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/migrations.h"
#include "game/server/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "tests/support/test_world.h"

namespace claims_test {

// The world tables only, for the tests that need no database.
inline void reset_claims() { test_support::reset_test_world(); }

class ClaimsWorld : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(db.ok()) << db.error();
        test_support::reset_test_world();
        install_server_outbox();
        ASSERT_TRUE(db_connect(main_db, db.url().c_str()).ok) << log.dump();
        DbResult migrated = run_migrations(main_db);
        ASSERT_TRUE(migrated.ok) << migrated.error;
        DbResult caches = db_load_startup_caches(main_db);
        ASSERT_TRUE(caches.ok) << caches.error;
        group = &test_support::activate_group(1);
    }
    void TearDown() override {
        db_disconnect(main_db);
        test_support::reset_test_world();
    }

    void pipeline() { ASSERT_TRUE(db_async_start(main_db)); }

    // A users row (with its subscriptions row) and, unless one exists, its players record.
    Player* add_account(u64 id) {
        EXPECT_EQ(db.exec(format("INSERT INTO subscriptions VALUES (%, 's%', 'c', 'active')", id, id)), "");
        EXPECT_EQ(db.exec(format("INSERT INTO users (id, username, password, firstname, lastname, email, "
                                 "subscription_id) VALUES (%, 'user%', '', '', '', '', %)",
                                 id, id, id)),
                  "");
        if (Player* existing = get_player(player_id(id))) return existing;
        Player record;
        record.id = id;
        record.username = format("user%", id);
        return put_player(record);
    }

    test_support::LogCapture log;
    test_support::TestDatabase db;
    ChunkGroup* group = nullptr;
};

}  // namespace claims_test
