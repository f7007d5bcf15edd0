// The entities rows: the upsert and the (soft) delete on a real database, synchronous and in
// the frame batch, the deferral outside the frame flush, and the chunk read with its injection.
#include <gtest/gtest.h>

#include <algorithm>

#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/id_counters.h"
#include "game/object_storage.h"
#include "game/server/entity_rows.h"
#include "tests/game/server/row_test_world.h"

namespace {

using db_test::RowFixture;

// The id bit that sets generated entities apart. Their delete only marks the row, and reading them
// back does not raise next_entity_id.
constexpr u64 GENERATED = GENERATED_ID_BIT;

// Helpers for both sides of the row code: place() makes live entities for the writes, insert()
// makes stored rows for the reads, and row(), rows() and ids_in() look at the outcome.
class EntityRows : public RowFixture {
public:
    // Adds a copy of the record to the group's storage and registers the id, so that get_entity
    // and the code that marks entities by id can find it. The pointer returned is to the stored
    // copy, and changes must go through it.
    template <class K>
    K* place(ChunkGroup& group, u64 id, world_pos p, player_id owner = 0, s32 health = 100) {
        K record;
        record.id = id;
        record.owner_id = owner;
        record.p = p;
        record.health = health;
        record.lifecycle_state = ENTITY_STATE::NONE;
        K* stored = entity_storage_add(group.entities, record);
        register_entity_in_group(id, &group);
        return stored;
    }
    // Joins the columns as type|owner|x|y|health|deleted, with the boolean as t or f. PostgreSQL
    // has no unsigned integers, so the id goes in as s64.
    std::string row(u64 id) const {
        return value(format("SELECT concat_ws('|', entity_type, owner_id, x, y, health, deleted) FROM entities "
                            "WHERE id = %",
                            s64(id)));
    }
    std::string rows() const { return value("SELECT count(*) FROM entities"); }
    // Looks in the seeded map by class name; at() throws for a name that is not there, so do not
    // ask for a class a test has erased.
    s64 type_id(Type type) const { return state.entity_types.ids.at(std::string(type.name())); }
    // A stored row put there by hand.
    void insert(u64 id, Type type, s64 owner, f32 x, f32 y, s64 health, const char* data = "{}",
                bool deleted = false) {
        // The values are pasted into the SQL text, so data must not hold a single quote. A failure
        // here only returns from insert; the calling test goes on.
        ASSERT_EQ(db.exec(format("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, deleted) "
                                 "VALUES (%, %, %, %, %, %, '%', %)",
                                 s64(id), type_id(type), owner, x, y, health, data, deleted ? "true" : "false")),
                  "");
    }
    // The ids of the entities stored in the group, ascending.
    static std::vector<u64> ids_in(ChunkGroup& group) {
        std::vector<u64> ids;
        // Each class has an array of its own, so the ids arrive grouped by class and need the sort
        // below to be comparable.
        EntityKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(group.entities).for_each([&](const K& entity) { ids.push_back(u64(entity.id)); });
        });
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(EntityRows, UpsertWritesEveryColumnWithPositionsAtSixDigits) {
    struct Case {
        f32 x, y;
        const char* stored_x;
        const char* stored_y;
    };
    // Rounded to six decimals without trailing zeros: 12.3456789 becomes 12.345679, 32.0 becomes
    // 32, and 1e-7 falls below the last digit and becomes 0.
    const Case cases[] = {
        {12.3456789f, 0.1234567f, "12.345679", "0.123457"},
        {32.0f, -1024.0f, "32", "-1024"},
        {-0.5f, 1e-7f, "-0.5", "0"},
    };
    u64 id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored_x);
        // Each case takes a new id, 41 to 43, so each one inserts a row. The health of -3 shows
        // that a negative value is stored as it is.
        Brimlet* unit = place<Brimlet>(*g1, ++id, world_pos(c.x, c.y), 1, -3);
        log.clear();
        DbRowWrite written = db_upsert_entity(state, *unit);
        ASSERT_TRUE(written.ok) << written.error;
        EXPECT_FALSE(written.deferred);
        EXPECT_EQ(row(id), format("%|1|%|%|-3|f", type_id(type_of<Brimlet>()), c.stored_x, c.stored_y));
        // The log must show the position with the same rounded digits as the row.
        EXPECT_EQ(log.count_containing(format("upsert.entities sql=\"INSERT INTO entities(id, entity_type, owner_id, "
                                              "x, y, health, data, deleted) VALUES ($1, $2, $3, $4, $5, $6, $7, "
                                              "false) ON CONFLICT (id) DO UPDATE SET entity_type = "
                                              "EXCLUDED.entity_type, owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, "
                                              "y = EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, "
                                              "deleted = false\" params=id=% type=Brimlet p={%, %}",
                                              id, c.stored_x, c.stored_y)),
                  1)
            << log.dump();
        EXPECT_EQ(log.count_starting("upsert.entities ok rows=1 "), 1);
    }
}

TEST_F(EntityRows, DeleteRemovesAnOrdinaryRowAndOnlyMarksAGeneratedOne) {
    Cow* generated = place<Cow>(*g1, GENERATED | 77, world_pos(10, 10));
    Brimlet* unit = place<Brimlet>(*g1, 5, world_pos(20, 20), 1);
    ASSERT_TRUE(db_upsert_entity(state, *generated).ok);
    ASSERT_TRUE(db_upsert_entity(state, *unit).ok);

    struct Case {
        u64 id;
        const char* rows_after;
        const char* deleted_flag;  // of the row, empty when there is none
    };
    // The cases run in order on one table that starts with two rows: the first only marks its row,
    // the second removes one, and the last two find none and still succeed.
    const Case cases[] = {
        {GENERATED | 77, "2", "t"},  // stays, marked
        {5, "1", ""},                // gone
        {GENERATED | 78, "1", ""},   // no row: none is made
        {6, "1", ""},                // no row: nothing to delete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        log.clear();
        DbRowWrite deleted = db_delete_entity(state, c.id);
        ASSERT_TRUE(deleted.ok) << deleted.error;
        EXPECT_FALSE(deleted.deferred);
        EXPECT_EQ(rows(), c.rows_after);
        // The query text is the same for a present and an absent row; value() gives an empty
        // string when no row comes back.
        EXPECT_EQ(value(format("SELECT deleted FROM entities WHERE id = %", s64(c.id))), c.deleted_flag);
        // The generated bit of the id alone picks the statement, so a missing row makes no
        // difference to what is sent.
        EXPECT_EQ(log.count_starting(format("delete.entities sql=\"% WHERE id = $1\" params=id=%",
                                            (c.id & GENERATED) ? "UPDATE entities SET deleted = true"
                                                               : "DELETE FROM entities",
                                            c.id)),
                  1)
            << log.dump();
        EXPECT_EQ(log.count_starting("delete.entities ok "), 1);
    }

    // An upsert over the soft-deleted row brings it back.
    ASSERT_TRUE(db_upsert_entity(state, *generated).ok);
    EXPECT_EQ(value(format("SELECT deleted FROM entities WHERE id = %", s64(GENERATED | 77))), "f");
}

TEST_F(EntityRows, AClassWithoutATypeIdIsNotWritten) {
    // The writer looks the class up by name in this map, so erasing the entry acts like a class
    // that was not seeded.
    state.entity_types.ids.erase("Pig");
    Pig* pig = place<Pig>(*g1, 9, world_pos(1, 1), 1);
    DbRowWrite written = db_upsert_entity(state, *pig);
    EXPECT_FALSE(written.ok);
    EXPECT_EQ(written.error, "upsert.entities: unknown entity_type Pig (not seeded)");
    EXPECT_EQ(log.errors(), std::vector<std::string>{"upsert.entities: unknown entity_type Pig (not seeded)"});
    // The lookup fails before any row is written.
    EXPECT_EQ(rows(), "0");
}

TEST_F(EntityRows, PipelinedOutsideTheFrameFlushTheWritesOnlyMark) {
    // The connection is pipelined but no frame flush has been entered; in this state the row
    // functions set flags and send nothing.
    ASSERT_TRUE(db_async_start(state));
    Brimlet* unit = place<Brimlet>(*g1, 5, world_pos(20, 20), 1);

    DbRowWrite written = db_upsert_entity(state, *unit);
    EXPECT_TRUE(written.ok && written.deferred);
    EXPECT_TRUE(unit->persist_dirty);
    // In place of a DELETE, the live entity gets the DESTROYED flag, which a flush can act on
    // later.
    DbRowWrite deleted = db_delete_entity(state, 5);
    EXPECT_TRUE(deleted.ok && deleted.deferred);
    EXPECT_TRUE(has_flag(unit->lifecycle_state, ENTITY_STATE::DESTROYED));
    // No live entity has id 6, so there is nothing to flag. The call reports failure with an empty
    // error, and the log stays free of errors.
    DbRowWrite missing = db_delete_entity(state, 6);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "");

    EXPECT_EQ(db_pending_count(state), 0);
    // Entity 5 was both upserted and deleted, yet it is queued once.
    EXPECT_EQ(db_take_dirty_queues().entity_ids, std::vector<entity_id>{5});
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

TEST_F(EntityRows, InTheFrameBatchARejectedUpsertMarksTheLiveEntityAgain) {
    // From here on the writes go into the frame's batch instead of being deferred.
    enter_frame_flush();
    Brimlet* kept = place<Brimlet>(*g1, 5, world_pos(20, 20), 1);
    // The owner breaks the foreign key, but the server's answer arrives only in settle(), so the
    // upsert below still returns ok.
    Brimlet* refused = place<Brimlet>(*g1, 6, world_pos(30, 20), 4242);  // no such user
    ASSERT_TRUE(db_upsert_entity(state, *kept).ok);
    ASSERT_TRUE(db_upsert_entity(state, *refused).ok);
    // Sending clears the mark at once, before the outcome is known; a rejection has to set it
    // again.
    EXPECT_FALSE(kept->persist_dirty || refused->persist_dirty);
    ASSERT_TRUE(settle()) << log.dump();

    // The batch rolled back: both are marked for the next flush rather than sent again as they
    // were.
    EXPECT_EQ(rows(), "0");
    EXPECT_TRUE(kept->persist_dirty);
    EXPECT_TRUE(refused->persist_dirty);
    EXPECT_EQ(db_take_dirty_queues().entity_ids, (std::vector<entity_id>{5, 6}));
    EXPECT_TRUE(state.resend_queue.empty());

    // With a valid owner the same two writes pass. The delete of 5 follows its upsert in the same
    // batch, and statements run in order, so only 6 remains.
    refused->owner_id = 1;
    ASSERT_TRUE(db_upsert_entity(state, *kept).ok);
    ASSERT_TRUE(db_upsert_entity(state, *refused).ok);
    ASSERT_TRUE(db_delete_entity(state, 5).ok);
    ASSERT_TRUE(settle()) << log.dump();
    EXPECT_EQ(value("SELECT string_agg(id::text, ',') FROM entities"), "6");
}

TEST_F(EntityRows, TheChunkReadTakesTheRowsInsideTheChunkBounds) {
    // Rows around two chunks; each case names the rows its chunk reads.
    insert(1, type_of<Cow>(), 0, 0, 0, 100);
    insert(2, type_of<Cow>(), 0, 1023.99f, 1023.99f, 100);
    insert(3, type_of<Cow>(), 0, 1024, 10, 100);  // the next chunk on x
    insert(4, type_of<Cow>(), 0, 10, 1024, 100);  // the next chunk on y
    // Exactly on the lower bounds of chunk (-1, 2), which are included.
    insert(5, type_of<Cow>(), 0, -1024, 2048, 100);
    insert(6, type_of<Cow>(), 0, -0.01f, 3071.99f, 100);
    insert(7, type_of<Cow>(), 0, 0, 2048, 100);   // x = 0 is chunk 0
    insert(8, type_of<Cow>(), 0, -10, 3072, 100);  // y = 3072 is chunk 3
    insert(9, type_of<Cow>(), 0, -10, 2050, 100, "{}", true);  // deleted

    struct Case {
        chunk_key key;
        std::vector<u64> ids;
    };
    // Chunk (-1, 2) covers x from -1024 to 0 and y from 2048 to 3072. Rows 7 and 8 lie on its
    // upper bounds and row 9 is deleted, so 5 and 6 are left.
    const Case cases[] = {
        {chunk_key(0, 0), {1, 2}},
        {chunk_key(-1, 2), {5, 6}},
        {chunk_key(1, 0), {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key.x << "," << c.key.y);
        // The world is rebuilt for each case while the rows stay, so ids_in shows only what this
        // read added.
        test_support::reset_test_world();
        ChunkGroup& group = test_support::activate_group(1);
        test_support::add_test_chunk(c.key, &group);
        log.clear();
        // With no result passed in and true as the last argument, the function runs its own query.
        db_read_entities_for_chunk(state, c.key, nullptr, true);
        EXPECT_EQ(ids_in(group), c.ids) << log.dump();
        EXPECT_EQ(log.count_containing(format("read.entities sql=\"SELECT id, entity_type, owner_id, x, y, health, "
                                              "data::text AS data FROM entities WHERE deleted = false AND x >= $1 "
                                              "AND x < $2 AND y >= $3 AND y < $4\" params=chunk=%",
                                              c.key)),
                  1)
            << log.dump();
        EXPECT_EQ(log.count_starting(format("read.entities ok rows=% ", c.ids.size())), 1);
    }

    // No group yet, or no query allowed and no result: nothing is read.
    test_support::reset_test_world();
    test_support::add_test_chunk(chunk_key(0, 0), nullptr);
    db_read_entities_for_chunk(state, chunk_key(0, 0), nullptr, true);
    EXPECT_EQ(tilemap.entity_group_registry.size(), 0u);
    test_support::add_test_chunk(chunk_key(1, 0), &test_support::activate_group(1));
    // This chunk has a group, so only the missing result and the false argument stop the read.
    db_read_entities_for_chunk(state, chunk_key(1, 0), nullptr, false);
    EXPECT_EQ(tilemap.entity_group_registry.size(), 0u);
}

TEST_F(EntityRows, ReadRowsBecomeLiveEntities) {
    // The read places its rows in the group of the chunk, so the chunk must be there with g1
    // before the call.
    test_support::add_test_chunk(chunk_key(0, 0), g1);
    // Health 55 differs from the 80 of the stored row with the same id, so an overwrite would
    // show.
    Cow* live = place<Cow>(*g1, 30, world_pos(5, 5), 0, 55);
    ASSERT_EQ(db.exec("INSERT INTO entity_types (id, name) VALUES (900, 'Ghost')"), "");
    // Set low so that any raise made by the read can be seen.
    next_entity_id.store(10);

    insert(500, type_of<Brimlet>(), 1, 100.5f, 200.25f, 42, "[1, 2]");  // data that does not read
    insert(GENERATED | 12345, type_of<Cow>(), 0, 300, 300, 100);
    ASSERT_EQ(db.exec("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data) "
                      "VALUES (7, 900, 0, 1, 1, 1, '{}')"),
              "");
    insert(30, type_of<Pig>(), 0, 6, 6, 80);  // the id of a live cow
    insert(31, type_of<Pig>(), 0, 7, 7, 80, "{}");

    // A result fetched on the side, as a generation worker prefetches it.
    PGconn* side = PQconnectdb(db.url().c_str());
    // The result must be in binary format and carry the columns of the reader's own query. ORDER
    // BY id fixes the order of the warnings compared below: 7 before 30.
    PGresult* prefetched =
        PQexecParams(side,
                     "SELECT id, entity_type, owner_id, x, y, health, data::text AS data FROM entities ORDER BY "
                     "id",
                     0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    // A libpq result does not depend on its connection, so the connection can be closed before the
    // rows are used.
    PQfinish(side);
    db_read_entities_for_chunk(state, chunk_key(0, 0), prefetched, false);

    auto* unit = static_cast<Brimlet*>(get_entity(500));
    ASSERT_NE(unit, nullptr) << log.dump();
    // The stored data is a JSON array that does not read, so the class's own fields must equal
    // those of a fresh Brimlet, while the values from the columns still apply.
    Brimlet defaults;
    EXPECT_EQ(unit->entity_type, type_of<Brimlet>());
    EXPECT_EQ(unit->object_type, type_of<Entity>());
    EXPECT_EQ(u64(unit->owner_id), 1u);
    EXPECT_EQ(unit->p, world_pos(100.5f, 200.25f));
    EXPECT_EQ(unit->health, 42);
    EXPECT_EQ(unit->lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(unit->speed, defaults.speed);
    EXPECT_EQ(unit->build_speed, defaults.build_speed);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    // A loaded entity counts as saved and clean, so it is not written straight back.
    EXPECT_TRUE(unit->db_saved);
    EXPECT_FALSE(unit->dirty || unit->persist_dirty);

    auto* cow = static_cast<Cow*>(get_entity(GENERATED | 12345));
    ASSERT_NE(cow, nullptr);
    EXPECT_EQ(cow->eatingtimer, Cow{}.eatingtimer);
    EXPECT_TRUE(cow->db_saved);
    ASSERT_NE(get_entity(31), nullptr);

    // The ordinary id raised the counter; the generated one did not.
    EXPECT_EQ(next_entity_id.load(), 501u);

    // The unknown class and the id of the live cow are skipped with their warnings; the live
    // cow is untouched.
    EXPECT_EQ(get_entity_raw(7), nullptr);
    EXPECT_EQ(get_entity(30), live);
    EXPECT_EQ(live->entity_type, type_of<Cow>());
    EXPECT_EQ(live->health, 55);
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  "read.entities: entity 7 has unknown entity_type id=900 (not in registry); skipping.",
                  "read.entities: entity 30 is already live; skipping."}));
    // The live cow plus the three rows that loaded: 500, the generated cow and 31.
    EXPECT_EQ(g1->entities.count, 4);
    // All five fetched rows are counted, the two skipped ones included.
    EXPECT_EQ(log.count_starting("read.entities ok rows=5 "), 1);
}

}  // namespace
