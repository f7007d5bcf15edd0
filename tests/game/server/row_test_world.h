// The fixture of the row writer tests: a fresh migrated database, a connection record on it
// whose entity and item type-name maps name every kind (rows inserted here, so that the rows
// written meet their foreign keys), and a world of two active groups.
#pragma once

#include <string>

#include "game/chunk.h"
#include "game/object_kinds.h"
#include "tests/game/server/db_test_support.h"
#include "tests/support/test_world.h"

namespace db_test {

// Inserts one type row per kind of the list and enters it in both maps of the table.
template <class Kinds>
void seed_type_table(test_support::TestDatabase& db, const char* table, DbTypeNameTable& names) {
    Kinds::for_each([&]<class K>(std::type_identity<K>) {
        std::string name(type_of<K>().name());
        std::string id = db.query_value(format("INSERT INTO % (name) VALUES ('%') RETURNING id", table, name));
        ASSERT_FALSE(id.empty()) << name;
        names.ids[name] = std::stoll(id);
        names.types_by_id[std::stoll(id)] = type_of<K>();
    });
    names.loaded = true;
}

class RowFixture : public DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        connect_and_migrate(state);
        seed_type_table<EntityKinds>(db, "entity_types", state.entity_types);
        seed_type_table<ItemKinds>(db, "item_types", state.item_types);
        g1 = &test_support::activate_group(1);
        g2 = &test_support::activate_group(2);
    }
    void TearDown() override {
        DbFixture::TearDown();
        test_support::reset_test_world();
    }

    // Pipelined and inside the frame flush, as the flush writes.
    void enter_frame_flush() {
        ASSERT_TRUE(db_async_start(state));
        state.frame_flush_active = true;
    }
    bool settle() {
        if (!db_async_sync_frame(state)) return false;
        return pump_until(state, [&] { return db_pending_count(state) == 0; });
    }

    ChunkGroup* g1 = nullptr;
    ChunkGroup* g2 = nullptr;
};

}  // namespace db_test
