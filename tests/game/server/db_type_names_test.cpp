// The type-name tables against the real database: the ids the seeds hand out and read back, the
// lookups in both directions, names that no class bears, and a reload on recreated tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/object_kinds.h"
#include "game/server/database_type_names.h"
#include "tests/game/server/db_test_support.h"

namespace {

using db_test::DbFixture;

// One row of expectations per name table. names and classes run in parallel, so names[i] has to be
// the name of classes[i]; the first test checks the sizes and then each pair.
struct Family {
    const char* table;
    std::vector<std::string> names;  // in enum order
    s64 (*id)(const DbState&, Type);
    Type (*from_id)(const DbState&, s64);
    // A pointer to member, so a Family holds no map of its own; it is applied as state.*family.map
    // to the state under test.
    const DbTypeNameTable DbState::*map;
    std::vector<Type> classes;
};

// for_each hands the lambda a std::type_identity tag for each class, which carries the type
// without constructing a K. The order of the result is the order of that walk, and the tests match
// it against the ids.
template <class Kinds>
std::vector<Type> classes_of() {
    std::vector<Type> out;
    Kinds::for_each([&]<class K>(std::type_identity<K>) { out.push_back(type_of<K>()); });
    return out;
}

// The names are written out by hand while the classes come from the kinds lists. A class added,
// removed or moved in a kinds list therefore fails the size or name check until the literal here
// follows.
std::vector<Family> families() {
    return {
        {"entity_types", {"Cow", "Brimlet", "Pig"}, db_entity_type_id, db_entity_type_from_id, &DbState::entity_types,
         classes_of<EntityKinds>()},
        {"block_types",
         {"Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre"},
         db_block_type_id, db_block_type_from_id, &DbState::block_types, classes_of<BlockKinds>()},
        {"item_types",
         {"Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat"},
         db_item_type_id, db_item_type_from_id, &DbState::item_types, classes_of<ItemKinds>()},
        {"task_types",
         {"BuildTask", "BuildsiteHaulTask", "CraftHaulTask", "CraftTask", "ExchangeDepositTask",
          "ExchangeWithdrawTask", "GatherTask", "HuntTask", "ReapTask", "SowTask", "StockpileHaulTask", "WalkTask",
          "WoodCutTask", "MineOreTask"},
         db_task_type_id, db_task_type_from_id, &DbState::task_types, classes_of<TaskKinds>()},
    };
}

class DbTypeNames : public DbFixture {
public:
    // The tables are migrated but not seeded here; each test chooses when the full load or a
    // single seed runs.
    void SetUp() override {
        DbFixture::SetUp();
        connect_and_migrate(state);
    }
    // Folds a whole table into one string such as 1=Cow,2=Brimlet,3=Pig, so one comparison covers
    // ids, names and surplus or lacking rows. The ORDER BY inside the aggregate fixes the order.
    // The table name is pasted into the SQL, so pass plain table names.
    std::string stored(const std::string& table) const {
        return value("SELECT string_agg(id || '=' || name, ',' ORDER BY id) FROM " + table);
    }
};

TEST_F(DbTypeNames, AFreshDatabaseGetsEveryClassInEnumOrderAndASecondSeedAddsNothing) {
    for (const Family& family : families()) {
        // Fatal, because the loop after the load indexes classes with the positions of names.
        ASSERT_EQ(family.classes.size(), family.names.size()) << family.table;
        // Before the seed nothing is known.
        EXPECT_EQ(family.id(state, family.classes[0]), 0) << family.table;
        // An unknown id reads back as Empty and an unknown class as id 0; neither lookup reports a
        // miss in another way.
        EXPECT_EQ(family.from_id(state, 1), type_of<Empty>()) << family.table;
    }
    DbResult loaded = db_load_startup_caches(state);
    ASSERT_TRUE(loaded.ok) << loaded.error << log.dump();
    EXPECT_TRUE(state.caches_loaded);
    // The first four counts are the lengths of the names lists above.
    EXPECT_EQ(log.count("startup.cache loaded entity_types=3 block_types=9 item_types=9 task_types=14 "
                        "bid_orders=0 ask_orders=0 transactions=0"),
              1)
        << log.dump();
    // The space that ends the prefix keeps rows=3 from matching rows=30; the rest of the line is
    // left open.
    EXPECT_EQ(log.count_starting("read.entity_types ok rows=3 "), 1) << log.dump();
    EXPECT_EQ(log.count_starting("read.task_types ok rows=14 "), 1);

    std::vector<std::string> before;
    for (const Family& family : families()) {
        std::string expected;
        for (size_t i = 0; i < family.names.size(); ++i) {
            // A fresh table hands out ids from 1 in enum order, so index i has id i + 1: Cow 1,
            // Brimlet 2, Pig 3.
            s64 id = s64(i) + 1;
            Type type = family.classes[i];
            EXPECT_EQ(type.name(), family.names[i]);
            EXPECT_EQ(family.id(state, type), id) << family.names[i];
            EXPECT_EQ(family.from_id(state, id), type) << family.names[i];
            expected += (i ? "," : "") + std::to_string(id) + "=" + family.names[i];
        }
        EXPECT_EQ(stored(family.table), expected);
        EXPECT_TRUE((state.*family.map).loaded);
        EXPECT_EQ((state.*family.map).types_by_id.size(), family.names.size());
        // No class, Empty, another family's class and an unused id.
        EXPECT_EQ(family.id(state, Type{}), 0);
        EXPECT_EQ(family.id(state, type_of<Empty>()), 0);
        // The class from another family is Log, except for item_types, where Log belongs and Cow
        // takes its place. The std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(family.id(state, family.table == std::string("item_types") ? type_of<Cow>() : type_of<Log>()), 0);
        EXPECT_EQ(family.from_id(state, 0), type_of<Empty>());
        EXPECT_EQ(family.from_id(state, 99), type_of<Empty>());
        before.push_back(stored(family.table));
    }

    // A restart: every name is there, nothing is added and the same ids come back.
    db_reset_runtime_caches(state);
    // The reset empties the maps but not the tables, so the ids checked after the second load must
    // have been read from the rows.
    EXPECT_EQ(db_entity_type_id(state, type_of<Cow>()), 0);
    ASSERT_TRUE(db_load_startup_caches(state).ok);
    std::vector<Family> all = families();
    for (size_t f = 0; f < all.size(); ++f) {
        // An equal string shows that the second seed neither added a row nor renumbered one.
        EXPECT_EQ(stored(all[f].table), before[f]);
        for (size_t i = 0; i < all[f].classes.size(); ++i) EXPECT_EQ(all[f].id(state, all[f].classes[i]), s64(i) + 1);
    }
}

TEST_F(DbTypeNames, ANameThatNoClassBearsIsReadAndIgnored) {
    ASSERT_EQ(db.exec("INSERT INTO entity_types(name) VALUES ('Horse'), ('cow')"), "");
    // The two rows put in by hand hold ids 1 and 2, so the three classes get 3, 4 and 5; cow does
    // not stand in for Cow.
    ASSERT_TRUE(db_seed_entity_types(state).ok) << log.dump();
    EXPECT_EQ(stored("entity_types"), "1=Horse,2=cow,3=Cow,4=Brimlet,5=Pig");
    EXPECT_EQ(db_entity_type_from_id(state, 1), type_of<Empty>());
    EXPECT_EQ(db_entity_type_from_id(state, 2), type_of<Empty>());  // names match exactly
    EXPECT_EQ(db_entity_type_id(state, type_of<Cow>()), 3);
    EXPECT_EQ(db_entity_type_from_id(state, 5), type_of<Pig>());
    // Five rows are read, but both maps hold just the three whose name a class bears.
    EXPECT_EQ(state.entity_types.ids.size(), 3u);
    EXPECT_EQ(state.entity_types.types_by_id.size(), 3u);
    EXPECT_EQ(log.count_starting("read.entity_types ok rows=5 "), 1) << log.dump();
}

TEST_F(DbTypeNames, AFailingSeedStopsTheLoadAndKeepsWhatTheMapsHeld) {
    // CASCADE also drops the constraints that depend on the table, which would otherwise make the
    // drop fail.
    ASSERT_EQ(db.exec("DROP TABLE item_types CASCADE"), "");
    DbResult loaded = db_load_startup_caches(state);
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(loaded.error.starts_with("seed.item_types failed: ")) << loaded.error;
    EXPECT_EQ(log.errors(), std::vector<std::string>{db_test::escaped(loaded.error)});
    // The tables are seeded in the order entity, block, item, task. The two before the failure
    // stay loaded, and the failure ends the load.
    EXPECT_TRUE(state.entity_types.loaded);
    EXPECT_TRUE(state.block_types.loaded);
    EXPECT_FALSE(state.item_types.loaded);
    EXPECT_FALSE(state.task_types.loaded);  // not reached
    EXPECT_EQ(value("SELECT count(*) FROM task_types"), "0");
    EXPECT_FALSE(state.caches_loaded);
    EXPECT_EQ(log.count_starting("startup.cache loaded"), 0);

    // A seed that fails leaves the maps as the last good read left them.
    ASSERT_EQ(db.exec("ALTER TABLE block_types RENAME TO block_types_gone"), "");
    DbResult seeded = db_seed_block_types(state);
    EXPECT_FALSE(seeded.ok);
    EXPECT_TRUE(seeded.error.starts_with("seed.block_types failed: ")) << seeded.error;
    // Wheat is seventh in the block list, so this 7 can only come from the load at the top of the
    // test.
    EXPECT_EQ(db_block_type_id(state, type_of<Wheat>()), 7);
}

TEST_F(DbTypeNames, AReloadOnRecreatedTablesKeepsNoOldId) {
    ASSERT_TRUE(db_load_startup_caches(state).ok);
    // The debug world reset drops the schema and migrates again; here the new tables hand out
    // other ids, so an id of the old tables would show.
    ASSERT_EQ(db.exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public"), "");
    ASSERT_TRUE(run_migrations(state).ok);
    // setval with two arguments marks 100 as used, so the next insert takes 101.
    for (const Family& family : families())
        ASSERT_EQ(db.exec(std::string("SELECT setval('") + family.table + "_id_seq', 100)"), "");
    // Until this reset the maps still hold the ids of the dropped tables.
    db_reset_runtime_caches(state);
    for (const Family& family : families()) EXPECT_TRUE((state.*family.map).ids.empty());
    ASSERT_TRUE(db_load_startup_caches(state).ok) << log.dump();

    for (const Family& family : families()) {
        const DbTypeNameTable& map = state.*family.map;
        EXPECT_EQ(map.types_by_id.size(), family.classes.size());
        // The old ids ran from 1 to 14 at most, so a single one left over would fail here.
        for (const auto& [id, type] : map.types_by_id) EXPECT_GT(id, 100) << family.table;
        for (size_t i = 0; i < family.classes.size(); ++i) {
            EXPECT_EQ(family.id(state, family.classes[i]), s64(i) + 101);
            // The old id of each class, 1 for the first, must now be unknown.
            EXPECT_EQ(family.from_id(state, s64(i) + 1), type_of<Empty>());
        }
    }
}

}  // namespace
