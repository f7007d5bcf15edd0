// The fixture of the chunk generation tests: a fresh migrated database with its type names, the
// main connection on it, the server's outbox, the terrain chances and an empty world; the
// generation workers are started by the test and always stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "game/block/tree.h"
#include "game/chunk.h"
#include "game/generated_ids.h"
#include "game/object_kinds.h"
#include "game/server/chunk_generation.h"
#include "game/server/chunk_hydration.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"
#include "game/server/migrations.h"
#include "game/server/server.h"
#include "game/terrain.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"
#include "tests/support/test_world.h"

namespace generation_test {

using namespace std::chrono_literals;

class GenerationWorld : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(db.ok()) << db.error();
        test_support::reset_test_world();
        install_server_outbox();
        init_world_tile_chance();
        ASSERT_TRUE(db_connect(main_db, db.url().c_str()).ok) << log.dump();
        DbResult migrated = run_migrations(main_db);
        ASSERT_TRUE(migrated.ok) << migrated.error;
        DbResult caches = db_load_startup_caches(main_db);
        ASSERT_TRUE(caches.ok) << caches.error;
    }
    void TearDown() override {
        stop_server_chunk_generation();
        db_disconnect(main_db);
        test_support::reset_test_world();
    }

    void start_workers() { ASSERT_TRUE(start_server_chunk_generation(db.url())) << log.dump(); }
    void pipeline() { ASSERT_TRUE(db_async_start(main_db)); }

    // Runs the pre-update (and the pipeline's pump) until no job is outstanding.
    bool collect_all(std::chrono::milliseconds deadline = 60s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (main_db.pipeline_active) db_async_pump(main_db);
            pre_update();
            if (chunk_generation_jobs_outstanding() == 0) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
    }

    // The database's id of a type name.
    std::string type_id(const char* table, std::string_view name) const {
        return db.query_value(format("SELECT id FROM % WHERE name = '%'", table, name));
    }
    void add_user(u64 id) {
        ASSERT_EQ(db.exec(format("INSERT INTO subscriptions VALUES (%, 's%', 'c', 'active')", id, id)), "");
        ASSERT_EQ(db.exec(format("INSERT INTO users (id, username, password, firstname, lastname, email, "
                                 "subscription_id) VALUES (%, 'user%', 'x', 'f', 'l', 'e', %)",
                                 id, id, id)),
                  "");
    }

    test_support::LogCapture log;
    test_support::TestDatabase db;
};

// The blocks and animals generation makes for a chunk, on a record of the test's own.
struct GeneratedChunk {
    std::unique_ptr<Chunk> chunk = std::make_unique<Chunk>();
    EntityStorage entities;

    explicit GeneratedChunk(chunk_key key) {
        chunk->key = key;
        generate_chunk_contents(chunk.get(), &entities);
    }
    ~GeneratedChunk() {
        reset_block_storage(chunk->blocks);
        reset_entity_storage(entities);
    }
    // The first tree in generation order.
    world_tile first_tree() const {
        world_tile tile;
        bool found = false;
        storage_array<Tree>(chunk->blocks).for_each([&](const Tree& tree) {
            if (!found) tile = tree.pos;
            found = true;
        });
        EXPECT_TRUE(found);
        return tile;
    }
};

}  // namespace generation_test
