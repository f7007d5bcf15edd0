// The reads a generation worker makes ahead of a chunk's hydration, on a synchronous connection
// of their own against a real database: the rows each rectangle selects at its borders, the
// stored generated entities of a job's storage, the id test of their result, and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/object_storage.h"
#include "game/server/chunk_prefetch.h"
#include "tests/game/server/row_test_world.h"

namespace {

using db_test::RowFixture;

// Tests OR this bit into an id to make it a generated one. Ids without it, such as 2 or 3, stand
// for ordinary entities that the generated read has to pass over.
constexpr u64 GENERATED = GENERATED_ID_BIT;

// The values of a result's "id" column.
std::set<s64> ids_of(const PGresult* result) {
    // A set ignores row order and repeated ids, so tests that also care about the number of rows
    // check the rows= count in the log.
    std::set<s64> ids;
    int column = PQfnumber(result, "id");
    // PQfnumber returns -1 for a column the result doesn't have, and the set then stays empty.
    if (column < 0) return ids;
    // db_int8_value decodes a binary int8, so this helper only suits results requested in binary
    // format.
    for (int row = 0; row < PQntuples(result); ++row) ids.insert(db_int8_value(result, row, column));
    return ids;
}

// Clears the result when it goes out of scope.
struct Held {
    // May be null: some prefetch calls return no result, and PQclear accepts a null pointer.
    PGresult* result = nullptr;
    explicit Held(PGresult* r) : result(r) {}
    ~Held() { PQclear(result); }
    // Two holders of one pointer would clear the same result twice, so copying is ruled out.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// Adds to RowFixture the block type and item type that inserted rows refer to, plus helpers that
// write rows straight into the tables. The helpers assert on their own, and a failed ASSERT inside
// one leaves only that helper, not the test that called it.
class ChunkPrefetch : public RowFixture {
public:
    void SetUp() override {
        RowFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so it has to be
        // checked here before the database is used.
        if (HasFatalFailure()) return;
        std::string id = db.query_value("INSERT INTO block_types (name) VALUES ('Wall') RETURNING id");
        // std::stoll throws on an empty string, so an empty answer is stopped here as a test
        // failure.
        ASSERT_FALSE(id.empty());
        wall = std::stoll(id);
        // Any item type will do, because the tests compare stack ids only.
        id = db.query_value("SELECT id FROM item_types LIMIT 1");
        ASSERT_FALSE(id.empty());
        item_type = std::stoll(id);
    }

    // at() throws for a type whose name is not in the loaded id map.
    s64 type_id(Type type) const { return state.entity_types.ids.at(std::string(type.name())); }

    void insert_block(s64 id, s64 x, s64 y, bool generated, bool deleted = false) {
        ASSERT_EQ(db.exec(format("INSERT INTO blocks (id, block_type, x, y, health, state, build_progress, "
                                 "generated, deleted) VALUES (%, %, %, %, 10, 0, 0, %, %)",
                                 id, wall, x, y, generated ? "true" : "false", deleted ? "true" : "false")),
                  "");
    }
    // A stack has no position of its own in these tables: the second statement places it at x, y
    // through an item_slots row with owner kind and key 0. Both statements use the same stack id.
    void insert_stack(s64 id, s64 x, s64 y) {
        ASSERT_EQ(db.exec(format("INSERT INTO item_stacks (id, item_type, count, state) VALUES (%, %, 1, 0); "
                                 "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) "
                                 "VALUES (%, 0, 0, %, %, 0)",
                                 id, item_type, id, x, y)),
                  "");
    }
    // Ids are u64 in the game but are written and compared as s64 here, so expected sets need the
    // same cast.
    void insert_entity(u64 id, Type type, f32 x, f32 y, bool deleted = false) {
        ASSERT_EQ(db.exec(format("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, deleted) "
                                 "VALUES (%, %, 0, %, %, 5, '{}', %)",
                                 s64(id), type_id(type), x, y, deleted ? "true" : "false")),
                  "");
    }
    // Slots go before the stacks they refer to. The block, item and entity types stay, since the
    // fixture keeps using their ids.
    void clear_rows() {
        ASSERT_EQ(db.exec("DELETE FROM item_slots; DELETE FROM item_stacks; DELETE FROM blocks; DELETE FROM entities"),
                  "");
    }

    // The record is built as its concrete type K because entity_storage_add takes its argument by
    // type. Only the id and lifecycle state are set, the two things the candidate choice is tested
    // on.
    template <class K>
    static void add(EntityStorage& storage, u64 id, ENTITY_STATE lifecycle = ENTITY_STATE::NONE) {
        K record;
        record.id = id;
        record.lifecycle_state = lifecycle;
        entity_storage_add(storage, record);
    }

    s64 wall = 0;
    s64 item_type = 0;
};

TEST_F(ChunkPrefetch, RectanglesSelectExactlyTheChunksRowsAtItsBorders) {
    struct Case {
        chunk_key key;
        s64 tx0, tx1, ty0, ty1;  // tile rectangle, inclusive
        f32 wx0, wx1, wy0, wy1;  // world rectangle, end excluded
    };
    // The bounds are written out rather than computed. A chunk spans 32 tiles or 1024 world units
    // per axis, so chunk (-1, 2) covers tiles -32 to -1 by 64 to 95, and world x from -1024 up to
    // 0.
    const Case cases[] = {
        {chunk_key(0, 0), 0, 31, 0, 31, 0.0f, 1024.0f, 0.0f, 1024.0f},
        {chunk_key(-1, 2), -32, -1, 64, 95, -1024.0f, 0.0f, 2048.0f, 3072.0f},
        // The entity at x = 1024 that chunk (0, 0) leaves out is this chunk's.
        {chunk_key(1, 0), 32, 63, 0, 31, 1024.0f, 2048.0f, 0.0f, 1024.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("chunk=%", c.key));
        // Each case inserts the same ids again, so the rows of the previous chunk have to go
        // first.
        clear_rows();
        struct Tile {
            s64 x, y;
            bool inside;
        };
        // Two opposite corners lie inside, and the other four tiles are one step past each side.
        // For chunk (0, 0) those are (-1, 0), (32, 31), (0, -1) and (31, 32).
        const Tile tiles[] = {
            {c.tx0, c.ty0, true},      {c.tx1, c.ty1, true},      {c.tx0 - 1, c.ty0, false},
            {c.tx1 + 1, c.ty1, false}, {c.tx0, c.ty0 - 1, false}, {c.tx1, c.ty1 + 1, false},
        };
        std::set<s64> overrides, player_blocks, stacks;
        // Each tile gets an override, a player block and a stack. The first two share a position
        // and differ in the generated flag, so position alone can't separate their reads. Separate
        // id ranges (100, 200, 300, and 400 for entities) show which table a stray row came from.
        for (s64 i = 0; i < s64(std::size(tiles)); ++i) {
            const Tile& t = tiles[i];
            // The second inside override is a tombstone: overrides come back deleted or not.
            insert_block(s64(GENERATED) | (100 + i), t.x, t.y, true, i == 1);
            insert_block(200 + i, t.x, t.y, false);
            insert_stack(300 + i, t.x, t.y);
            if (t.inside) {
                overrides.insert(s64(GENERATED) | (100 + i));
                player_blocks.insert(200 + i);
                stacks.insert(300 + i);
            }
        }
        insert_block(299, c.tx0, c.ty0, false, true);  // a deleted player block never comes back

        struct Spot {
            f32 x, y;
            // Means that the row is expected back: the deleted spot lies within the rectangle but
            // still has false here.
            bool inside;
            bool deleted;
        };
        // The upper edges belong to the next chunk: for chunk (0, 0) an entity at x = 1023.5 is
        // selected and one at x = 1024 is not.
        const Spot spots[] = {
            {c.wx0, c.wy0, true, false},
            {c.wx1 - 0.5f, c.wy1 - 0.5f, true, false},
            {c.wx1, c.wy0, false, false},
            {c.wx0, c.wy1, false, false},
            {c.wx0 - 0.5f, c.wy0, false, false},
            {c.wx0, c.wy0 - 0.5f, false, false},
            {c.wx0 + 1.0f, c.wy0 + 1.0f, false, true},
        };
        std::set<s64> entities;
        for (s64 i = 0; i < s64(std::size(spots)); ++i) {
            insert_entity(400 + u64(i), type_of<Cow>(), spots[i].x, spots[i].y, spots[i].deleted);
            if (spots[i].inside) entities.insert(400 + i);
        }

        // The log counts below must cover only the four reads of this chunk, so earlier lines are
        // dropped.
        log.clear();
        Held o(db_prefetch_generated_block_overrides_for_chunk(state, c.key));
        Held b(db_prefetch_blocks_for_chunk(state, c.key));
        Held s(db_prefetch_items_for_chunk(state, c.key));
        Held e(db_prefetch_entities_for_chunk(state, c.key));
        // Checked before the ids, because a failed result has no id column and would look like an
        // empty selection.
        for (const Held* held : {&o, &b, &s, &e}) ASSERT_EQ(PQresultStatus(held->result), PGRES_TUPLES_OK);
        EXPECT_EQ(ids_of(o.result), overrides);
        EXPECT_EQ(ids_of(b.result), player_blocks);
        EXPECT_EQ(ids_of(s.result), stacks);
        EXPECT_EQ(ids_of(e.result), entities);
        // Results come back binary, as the readers on the main thread decode them.
        EXPECT_EQ(PQfformat(e.result, PQfnumber(e.result, "x")), DB_FORMAT_BINARY);

        EXPECT_TRUE(log.errors().empty()) << log.dump();
        std::string chunk = format("chunk=%", c.key);
        EXPECT_EQ(log.count(format("prefetch.blocks sql=\"%\" params=%", CHUNK_PLAYER_BLOCKS_SQL, chunk)), 1)
            << log.dump();
        EXPECT_EQ(log.count(format("prefetch.entities sql=\"%\" params=%", CHUNK_ENTITIES_SQL, chunk)), 1);
        struct Finish {
            const char* table;
            size_t rows;
        };
        // The finish line includes a duration that varies, so only its start and end are compared.
        // The space after the row count keeps rows=2 from matching rows=20.
        for (Finish f : {Finish{"blocks.generated", overrides.size()}, Finish{"blocks", player_blocks.size()},
                         Finish{"items", stacks.size()}, Finish{"entities", entities.size()}}) {
            std::string line = log.find_starting(format("prefetch.% ok rows=% ", f.table, f.rows));
            EXPECT_TRUE(line.ends_with("ms " + chunk)) << f.table << "\n" << log.dump();
        }
    }
}

TEST_F(ChunkPrefetch, OneGeneratedCandidateIsReadWithOnePlaceholder) {
    // The low part is larger than 32 bits can hold, so an id cut short on its way to the query
    // would not find the row.
    const u64 id = GENERATED | 9000000001ull;
    insert_entity(id, type_of<Pig>(), 5.0f, 6.0f, true);
    EntityStorage storage;
    add<Pig>(storage, id);

    log.clear();
    Held result(db_prefetch_generated_entities_for_storage(state, &storage));
    ASSERT_NE(result.result, nullptr) << log.dump();
    // A single id must give "IN ($1)" with no comma. The data and deleted columns are cast to text
    // in the statement, which is why deleted is read as the text "true" below.
    EXPECT_EQ(log.count("prefetch.entities.generated sql=\"SELECT id, entity_type, owner_id, x, y, health, "
                        "data::text AS data, deleted::text AS deleted FROM entities WHERE id IN ($1)\" "
                        "params=count=1"),
              1)
        << log.dump();
    EXPECT_EQ(log.count_starting("prefetch.entities.generated ok rows=1 "), 1) << log.dump();
    // A deleted row counts as stored.
    EXPECT_EQ(ids_of(result.result), std::set<s64>{s64(id)});
    EXPECT_EQ(db_text_value(result.result, 0, PQfnumber(result.result, "deleted")), "true");
    EXPECT_TRUE(db_entity_result_contains_id(result.result, id));
}

TEST_F(ChunkPrefetch, StorageWithoutCandidatesSendsNothing) {
    // Rows exist for the ids GENERATED | 1 and 2 used below, so a null result comes from the
    // choice of candidates and not from an empty table.
    insert_entity(GENERATED | 1, type_of<Cow>(), 0, 0);
    insert_entity(2, type_of<Cow>(), 0, 0);

    EntityStorage destroyed;
    // The id has the generated bit, but a destroyed record is no candidate.
    add<Cow>(destroyed, GENERATED | 1, ENTITY_STATE::DESTROYED);
    EntityStorage ordinary;
    // Neither 2 nor 0 has the generated bit.
    add<Brimlet>(ordinary, 2);
    add<Pig>(ordinary, 0);
    EntityStorage empty;
    struct Case {
        const char* name;
        const EntityStorage* storage;
    };
    for (Case c : {Case{"destroyed", &destroyed}, Case{"not generated", &ordinary}, Case{"empty", &empty},
                   Case{"no storage", nullptr}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(db_prefetch_generated_entities_for_storage(state, c.storage), nullptr);
        // No line at all, neither start nor finish, shows that the call returned before making a
        // query.
        EXPECT_EQ(log.count_starting("prefetch."), 0) << log.dump();
    }
}

TEST_F(ChunkPrefetch, ThousandsOfCandidatesAreReadInOneStatement) {
    EntityStorage storage;
    std::set<s64> stored;
    constexpr u64 CANDIDATES = 2048;
    std::string rows;
    for (u64 i = 1; i <= CANDIDATES; ++i) {
        // The multiples of 7919 are distinct and run from 7919 to 16218112, so they never meet the
        // extra ids 1 and 3 added later.
        u64 id = GENERATED | (i * 7919);
        // Spreads the candidates over three entity types, so ids have to be gathered from all of
        // them into one statement.
        switch (i % 3) {
            case 0: add<Cow>(storage, id); break;
            case 1: add<Brimlet>(storage, id); break;
            default: add<Pig>(storage, id); break;
        }
        // Stores 21 of the 2048 candidates, i = 97 up to 2037. Those with an even i are marked
        // deleted and must still come back.
        if (i % 97 == 0) {
            stored.insert(s64(id));
            rows += format("%(%, %, 0, 1, 1, 5, '{}', %)", rows.empty() ? "" : ", ", s64(id),
                           type_id(type_of<Cow>()), i % 2 == 0 ? "true" : "false");
        }
    }
    // Rows of ids that are not candidates stay out.
    add<Cow>(storage, GENERATED | 1, ENTITY_STATE::DESTROYED);
    add<Cow>(storage, 3);
    // The leading comma is valid because the loop has already appended rows.
    rows += format(", (%, %, 0, 1, 1, 5, '{}', false), (3, %, 0, 1, 1, 5, '{}', false)", s64(GENERATED | 1),
                   type_id(type_of<Cow>()), type_id(type_of<Cow>()));
    ASSERT_EQ(db.exec("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, deleted) VALUES " + rows),
              "");

    log.clear();
    Held result(db_prefetch_generated_entities_for_storage(state, &storage));
    ASSERT_NE(result.result, nullptr) << log.dump();
    EXPECT_EQ(ids_of(result.result), stored);
    EXPECT_FALSE(db_entity_result_contains_id(result.result, GENERATED | 1));
    std::string begin = log.find_starting("prefetch.entities.generated sql=");
    EXPECT_NE(begin.find("WHERE id IN ($1, $2, $3, "), std::string::npos);
    // The list ends at $2048 although the storage holds 2050 records: the destroyed one and the
    // ordinary one take no placeholder.
    EXPECT_TRUE(begin.ends_with(", $2047, $2048)\" params=count=2048")) << begin.substr(begin.size() - 80);
    EXPECT_EQ(log.count_starting(format("prefetch.entities.generated ok rows=% ", stored.size())), 1);
}

TEST_F(ChunkPrefetch, ContainsIdLooksAtTheIdColumnOfEveryRow) {
    // Binary format matches what the prefetch calls return. The rows come from literals, so no
    // table is involved.
    auto query = [&](const char* sql) {
        return PQexecParams(state.connection, sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    };
    // The id column holds 0, 5 and 7 and "other" holds 1, 6 and 8, so a search through the wrong
    // column would find 6 or 8.
    Held rows(query("SELECT v.id, v.id + 1 AS other FROM (VALUES (0::int8), (5::int8), (7::int8)) v(id)"));
    Held no_id_column(query("SELECT 5::int8 AS other"));
    ASSERT_EQ(PQresultStatus(rows.result), PGRES_TUPLES_OK);
    ASSERT_EQ(PQresultStatus(no_id_column.result), PGRES_TUPLES_OK);
    struct Case {
        const PGresult* result;
        u64 id;
        bool expected;
    };
    // Id 0 is expected to be absent even though a row has it: zero never counts as a stored id. A
    // null result and one without an id column also answer false.
    const Case cases[] = {
        {nullptr, 5, false},           {rows.result, 0, false}, {rows.result, 5, true},
        {rows.result, 7, true},        {rows.result, 6, false}, {rows.result, 8, false},  // 8 is only "other"
        {no_id_column.result, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("id=% result=%", c.id, c.result ? "yes" : "none"));
        EXPECT_EQ(db_entity_result_contains_id(c.result, c.id), c.expected);
    }
}

TEST_F(ChunkPrefetch, FailedReadsAreLoggedAndHandedOverExceptTheGeneratedOne) {
    // Renaming the tables makes the server reject the statements while the connection itself keeps
    // working.
    ASSERT_EQ(db.exec("ALTER TABLE blocks RENAME TO blocks_gone; ALTER TABLE item_slots RENAME TO item_slots_gone; "
                      "ALTER TABLE entities RENAME TO entities_gone"),
              "");
    const chunk_key key(0, 0);
    struct Case {
        const char* table;
        // The four chunk reads share this signature. The generated read takes a storage instead
        // and is checked separately after the loop.
        PGresult* (*prefetch)(DbState&, chunk_key);
    };
    const Case cases[] = {
        {"blocks.generated", db_prefetch_generated_block_overrides_for_chunk},
        {"blocks", db_prefetch_blocks_for_chunk},
        {"items", db_prefetch_items_for_chunk},
        {"entities", db_prefetch_entities_for_chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        log.clear();
        Held result(c.prefetch(state, key));
        // A failed chunk read still hands its result to the caller, who can inspect the status and
        // has to clear it.
        ASSERT_NE(result.result, nullptr);
        EXPECT_EQ(PQresultStatus(result.result), PGRES_FATAL_ERROR);
        std::vector<std::string> errors = log.errors();
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        EXPECT_TRUE(errors[0].starts_with(format("prefetch.% failed: ", c.table))) << errors[0];
        EXPECT_NE(errors[0].find("does not exist"), std::string::npos) << errors[0];
        EXPECT_EQ(log.count_starting(format("prefetch.% ok", c.table)), 0);
    }

    EntityStorage storage;
    add<Cow>(storage, GENERATED | 1);
    log.clear();
    // Null is also the answer when there are no candidates, so only the logged error tells the two
    // apart.
    EXPECT_EQ(db_prefetch_generated_entities_for_storage(state, &storage), nullptr);
    std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 1u) << log.dump();
    EXPECT_TRUE(errors[0].starts_with("prefetch.entities.generated failed: ")) << errors[0];

    // Without a connection libpq gives no result at all.
    DbState unconnected;
    log.clear();
    EXPECT_EQ(db_prefetch_blocks_for_chunk(unconnected, key), nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"prefetch.blocks failed: no PGresult"});
}

}  // namespace
