// The blocks rows of a generated chunk at hydration, on a real database: the overrides and
// tombstones of its generated blocks, its player-built blocks with their kind defaults and
// warnings, the result that fails its check, and writes over live kinds with members of their
// own.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game/block/bush.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/generated_ids.h"
#include "game/id_counters.h"
#include "game/object_data_json.h"
#include "game/object_kinds.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/block_rows.h"
#include "game/server/chunk_prefetch.h"
#include "game/server/server.h"
#include "game/task/task.h"
#include "game/task/task_repair.h"
#include "game/terrain.h"
#include "tests/game/server/db_test_support.h"
#include "tests/game/server/row_test_world.h"
#include "tests/support/test_world.h"

namespace {

// Checks how stored rows turn a freshly generated chunk into the chunk the players left. The
// fixture migrates a database, seeds the block types and generates one chunk whose blocks have
// their ids; a test then inserts rows, runs the readers and compares blocks, id counter and log
// lines. Overrides of generated blocks go before player rows, because a tombstone has to free its
// tile before a player block can stand there. A reader gets its rows from its own query on main_db
// or from a result passed in, and the tests cover both ways.
constexpr s64 OWNER = 1;  // the development account of every migrated database
// Covers tiles x -32 to -1 and y 64 to 95. The negative x means that tile-to-chunk division has to
// round down: -5 belongs to chunk -1, not 0.
const chunk_key KEY(-1, 2);

// The statements have no order: lines of different rows are compared as sets.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

class BlockHydration : public db_test::DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        init_world_tile_chance();
        connect_and_migrate(main_db);
        db_test::seed_type_table<BlockKinds>(db, "block_types", main_db.block_types);
        install_server_outbox();
        chunk = generate(KEY);
    }
    void TearDown() override {
        // The default outbox is back in place before the connection closes, so the rest of the
        // teardown no longer goes through the server's outbox.
        install_world_outbox(world_outbox_defaults());
        clear_block_row_removals();
        db_disconnect(main_db);
        test_support::reset_test_world();
        DbFixture::TearDown();
    }

    // The chunk as hydration finds it: generated, its blocks with their ids and registered.
    static Chunk* generate(chunk_key key) {
        Chunk* made = test_support::add_test_chunk(key, nullptr);
        // Generation fills an entity storage as well. The tests need just the blocks, so the
        // animals go to a local storage and are dropped.
        EntityStorage animals;
        generate_chunk_contents(made, &animals);
        reset_entity_storage(animals);
        // Visits the chunk's blocks kind by kind. The id is assigned first because the
        // registration after it uses that id as its key.
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            storage_array<K>(made->blocks).for_each([&](K& block) {
                assign_generated_block_id(block);
                register_block_in_chunk(block.id, made);
            });
        });
        return made;
    }

    // Gives pointers to the stored blocks, not copies, so a test sees through them what hydration
    // changes.
    template <class K>
    std::vector<K*> generated() const {
        std::vector<K*> found;
        storage_array<K>(chunk->blocks).for_each([&](K& block) { found.push_back(&block); });
        return found;
    }
    // A tile of the chunk that no generated block stands on, the n-th in row order.
    world_tile free_tile(int n) const {
        // n goes down only on free tiles, as && skips n-- when a block is found. The answer
        // depends on the blocks present at the call, so the same n can name another tile once
        // blocks are added or removed.
        for (s64 y = 0; y < CHUNK_TILES; ++y)
            for (s64 x = 0; x < CHUNK_TILES; ++x) {
                world_tile tile(KEY.x * CHUNK_TILES + x, KEY.y * CHUNK_TILES + y);
                if (!find_block_in_storage_by_pos(chunk->blocks, tile) && n-- == 0) return tile;
            }
        ADD_FAILURE() << "no free tile";
        return {};
    }

    s64 type_id(Type type) const { return main_db.block_types.ids.at(std::string(type.name())); }

    // One row to insert. The text members are pasted into the statement as SQL: "NULL" is a null,
    // and a string literal needs its own single quotes. State is a bit set, with 1 for NONE, 2 for
    // DESTROYED and 4 for BUILDING, so 1 | 4 = 5 is a building site.
    struct Row {
        u64 id;
        s64 type_id;
        world_tile tile;
        const char* owner = "NULL";
        s64 health = 0;
        s64 state = 1;
        const char* build_progress = "0";
        const char* needed_materials = "NULL";
        const char* data = "NULL";
        bool generated = false;
        bool deleted = false;
    };
    void insert(const Row& r) {
        ASSERT_EQ(db.exec(format("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                                 "needed_materials, data, generated, deleted) VALUES (%, %, %, %, %, %, %, %, %, %, "
                                 "%, %)",
                                 s64(r.id), r.type_id, r.owner, r.tile.x, r.tile.y, r.health, r.state,
                                 r.build_progress, r.needed_materials, r.data, r.generated, r.deleted)),
                  "");
    }
    std::string row(u64 id) const {
        return value(format("SELECT concat_ws(' ', health, state, deleted) FROM blocks WHERE id = %", s64(id)));
    }

    // A statement over the chunk's tile rectangle, run on a connection of the test's own with
    // binary results, as a worker prefetches.
    PGresult* fetch(const char* sql) const {
        DbParams params;
        db_add_chunk_tile_rectangle(params, KEY);
        PGconn* side = PQconnectdb(db.url().c_str());
        PGresult* result = PQexecParams(side, sql, params.count, params.types, params.values, params.lengths,
                                        params.formats, DB_FORMAT_BINARY);
        // A PGresult outlives its connection, so it can still be read after this. The tests pass
        // it on to a reader and do not clear it themselves.
        PQfinish(side);
        return result;
    }

    // Keeps the order that the tombstones need. nullptr with true means no result in hand but a
    // query allowed; nullptr with false would read nothing.
    void hydrate() {
        db_apply_generated_block_overrides_for_chunk(main_db, KEY, nullptr, true);
        db_read_blocks_for_chunk(main_db, KEY, nullptr, true);
    }

    Chunk* chunk = nullptr;
};

TEST_F(BlockHydration, PlayerRowsBecomeBlocksWithTheirKindDefaults) {
    // Guards the fixed tile: if it lay outside the chunk or held a generated block, row 500 would
    // not become a wall, and the checks below would fail because of the terrain and not because of
    // the reader.
    ASSERT_EQ(get_chunk(world_tile(-5, 70)), chunk);
    ASSERT_EQ(find_block_in_storage_by_pos(chunk->blocks, world_tile(-5, 70)), nullptr);
    std::vector<Tree*> trees = generated<Tree>();
    ASSERT_FALSE(trees.empty());
    // Added after the seeding, so the table has type 900 while main_db.block_types does not know
    // it.
    ASSERT_EQ(db.exec("INSERT INTO block_types (id, name) VALUES (900, 'Ghost')"), "");
    // Lies between the small ids and 500, so the counter must rise to 501 for the highest row.
    next_block_id.store(120);

    Workshop crafted;
    crafted.type = WORKSHOP_TYPE::WOODWORK;
    crafted.workshopstate = WORKSHOP_STATE::IDLE;
    crafted.craft_progress = 0.5f;
    // Row keeps a bare pointer, so this string has to live until the insert. The quotes around it
    // make it an SQL literal.
    std::string workshop_data = "'" + block_specialization_to_json(crafted) + "'";

    const world_tile wall_tile(-5, 70), tree_tile = free_tile(1), ore_tile = free_tile(2), bush_tile = free_tile(3),
                     gone_tile = free_tile(4), workshop_tile = free_tile(5), ghost_tile = free_tile(6),
                     odd_tile = free_tile(7);
    insert({500, type_id(type_of<Wall>()), wall_tile, "1", 0, 4, "0.25",
            R"('[{"material": "Log", "amount": 16}, {"material": "Gold", "amount": 2}]')"});
    // This row and the next two give data in three forms: NULL for the tree, an empty object for
    // the ore, a partial one for the bush. A member the text does not give falls back to the
    // kind's default, here a material of 64, 4 and 64.
    insert({7, type_id(type_of<Tree>()), tree_tile, "1", 30});
    insert({8, type_id(type_of<IronOre>()), ore_tile, "1", 40, 1, "0", "NULL", "'{}'"});
    insert({9, type_id(type_of<Bush>()), bush_tile, "1", 5, 1, "0", "NULL", R"('{"bushstate": "GROWN"}')"});
    insert({10, type_id(type_of<Wall>()), gone_tile, "1", 0, 1 | 2});  // DESTROYED, still stored
    insert({11, type_id(type_of<Workshop>()), workshop_tile, "1", 0, 1, "1", "NULL", workshop_data.c_str()});
    insert({12, 900, ghost_tile, "1"});
    insert({13, type_id(type_of<Wall>()), odd_tile, "1", 0, 1, "0", R"('{"not": "a list"}')"});
    // Aims at a tile where a generated tree stands; the tree stays and this row is skipped.
    insert({14, type_id(type_of<Wall>()), trees[0]->pos, "1"});
    // Generated rows and deleted player rows are not player blocks.
    insert({15, type_id(type_of<Wall>()), free_tile(8), "1", 0, 1, "0", "NULL", "NULL", false, true});

    db_read_blocks_for_chunk(main_db, KEY, nullptr, true);

    auto* wall = static_cast<Wall*>(get_block_raw(500));
    ASSERT_NE(wall, nullptr) << log.dump();
    EXPECT_EQ(wall->block_type, type_of<Wall>());
    EXPECT_EQ(wall->object_type, type_of<Block>());
    EXPECT_EQ(u64(wall->owner_id), u64(OWNER));
    EXPECT_EQ(wall->pos, wall_tile);
    EXPECT_EQ(wall->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(wall->build_progress, 0.25f);
    EXPECT_EQ(wall->needed_materials[0].material, item_name_to_type("Log"));
    EXPECT_EQ(wall->needed_materials[0].amount, 16);
    EXPECT_EQ(wall->needed_materials[1].amount, 2);
    EXPECT_EQ(wall->needed_materials[2].amount, 0);
    EXPECT_TRUE(wall->db_saved);
    // The block matches its row as read, so nothing is marked for writing back.
    EXPECT_FALSE(wall->dirty || wall->persist_dirty);
    EXPECT_EQ(tilemap.block_locations.at(500), KEY);

    auto* tree = static_cast<Tree*>(get_block_raw(7));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->material, 64);
    EXPECT_EQ(tree->health, 30);
    auto* ore = static_cast<IronOre*>(get_block_raw(8));
    ASSERT_NE(ore, nullptr);
    EXPECT_EQ(ore->material, 4);
    auto* bush = static_cast<Bush*>(get_block_raw(9));
    ASSERT_NE(bush, nullptr);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(bush->material, 64);  // absent from the text: the default
    auto* workshop = static_cast<Workshop*>(get_block_raw(11));
    ASSERT_NE(workshop, nullptr);
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_EQ(workshop->craft_progress, 0.5f);

    // A destroyed block's row exists too: the frame flush must find it to delete it.
    Block* gone = get_block_raw(10);
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(has_flag(gone->state, BLOCK_STATE::DESTROYED));
    EXPECT_TRUE(gone->db_saved);

    // Malformed materials: the block loads without any.
    Block* odd = get_block_raw(13);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->needed_materials[0].amount, 0);

    // The ordinary ids raised the counter past the highest; nothing was made for the skipped rows.
    EXPECT_EQ(next_block_id.load(), 501u);
    EXPECT_EQ(get_block_raw(12), nullptr);
    EXPECT_EQ(get_block_raw(14), nullptr);
    EXPECT_EQ(get_block_raw(15), nullptr);
    EXPECT_EQ(find_block_in_storage_by_pos(chunk->blocks, trees[0]->pos), trees[0]);
    EXPECT_EQ(sorted(log.warnings()),
              sorted({
                  format("read.blocks: block 12 at % has unknown block_type id=900 (not in registry); skipping.",
                         ghost_tile),
                  format("read.blocks: malformed needed_materials JSON for block 13 at %; using none.", odd_tile),
                  format("read.blocks: block 14 type=Wall at % overlaps existing block % type=Tree; skipping.",
                         trees[0]->pos, trees[0]->id)}))
        << log.dump();
    EXPECT_EQ(log.count_containing(format("read.blocks sql=\"%\" params=chunk=%", CHUNK_PLAYER_BLOCKS_SQL, KEY)), 1)
        << log.dump();
    // Counts rows fetched, not blocks made: 500 and 7 to 14 are nine, including the skipped 12 and
    // 14. Row 15 is deleted and is not fetched.
    EXPECT_EQ(log.count_starting("read.blocks ok rows=9 "), 1) << log.dump();

    // Prefetched, a lower id leaves the counter where it is.
    test_support::reset_test_world();
    // The reset dropped the old chunk, so the pointer must be renewed. The pointers in trees are
    // not to be used from here on.
    chunk = generate(KEY);
    next_block_id.store(120);
    // Takes out row 500. The highest player id left is 14, below the counter's 120.
    ASSERT_EQ(db.exec("DELETE FROM blocks WHERE id >= 100"), "");
    db_read_blocks_for_chunk(main_db, KEY, fetch(CHUNK_PLAYER_BLOCKS_SQL), false);
    EXPECT_NE(get_block_raw(7), nullptr);
    EXPECT_EQ(next_block_id.load(), 120u);
}

TEST_F(BlockHydration, OverridesPatchAndTombstonesRemoveTheGeneratedBlocks) {
    std::vector<Tree*> trees = generated<Tree>();
    std::vector<Bush*> bushes = generated<Bush>();
    ASSERT_GE(trees.size(), 1u);
    ASSERT_GE(bushes.size(), 1u);
    const u64 felled = trees[0]->id;
    const world_tile felled_tile = trees[0]->pos;
    Bush* bush = bushes[0];
    // Runtime state that is not in the row, set here so that the checks after the patch can show
    // it was kept.
    bush->db_saved = true;
    bush->dirty = true;
    bush->last_generated_checkpoint_time = 12.5;
    const world_tile elsewhere = free_tile(0);
    // A well-formed tree id for a tile where the world made no tree, as if generation had changed
    // since the row was stored.
    const u64 missing = make_generated_block_id(type_of<Tree>(), elsewhere);
    ASSERT_EQ(db.exec("INSERT INTO block_types (id, name) VALUES (900, 'Ghost')"), "");

    // Health 7 and state 2 are there to be read back later: "7 2 t" means that applying the
    // tombstone did not rewrite its row.
    insert({felled, type_id(type_of<Tree>()), felled_tile, "NULL", 7, 2, "0", "NULL", "NULL", true, true});
    insert({bush->id, type_id(type_of<Bush>()), bush->pos, "NULL", 33, 1 | 4, "0.25",
            R"('[{"material": "Berry", "amount": 3}]')",
            R"('{"bushstate": "IDLE", "growthprogress": 0.5, "material": 9}')", true});
    // Not deleted, so this row asks to patch a tree that is absent, and it is skipped with a
    // warning. The tombstone after it also finds no tree, but then nothing is left to do and no
    // warning is expected.
    insert({missing, type_id(type_of<Tree>()), elsewhere, "NULL", 50, 1, "0", "NULL", "NULL", true});
    insert({make_generated_block_id(type_of<Tree>(), free_tile(1)), type_id(type_of<Tree>()), free_tile(1), "NULL", 0,
            2, "0", "NULL", "NULL", true, true});  // a tombstone whose tree is not there
    insert({GENERATED_ID_BIT | 99, 900, free_tile(2), "NULL", 0, 2, "0", "NULL", "NULL", true, true});
    // A player wall where the felled tree stood, and one over a tree still standing.
    insert({40, type_id(type_of<Wall>()), felled_tile, "1"});
    if (trees.size() > 1) insert({41, type_id(type_of<Wall>()), trees[1]->pos, "1"});

    hydrate();

    // The tombstone took the tree away without a new row change: its stored row is unchanged.
    EXPECT_EQ(get_block_raw(felled), nullptr);
    EXPECT_EQ(tilemap.block_locations.count(felled), 0u);
    EXPECT_EQ(row(felled), "7 2 t");
    EXPECT_TRUE(pending_block_row_removals().empty());
    Block* wall = get_block_raw(40);
    ASSERT_NE(wall, nullptr) << log.dump();
    EXPECT_EQ(wall->pos, felled_tile);
    EXPECT_TRUE(wall->db_saved);

    // The bush has the row's fields and the members of its text; its flags stay.
    ASSERT_EQ(get_block_raw(bush->id), bush);
    EXPECT_EQ(u64(bush->owner_id), 0u);
    EXPECT_EQ(bush->health, 33);
    EXPECT_EQ(bush->state, BLOCK_STATE::NONE | BLOCK_STATE::BUILDING);
    EXPECT_EQ(bush->build_progress, 0.25f);
    EXPECT_EQ(bush->needed_materials[0].material, item_name_to_type("Berry"));
    EXPECT_EQ(bush->needed_materials[0].amount, 3);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::IDLE);
    EXPECT_EQ(bush->growthprogress, 0.5f);
    EXPECT_EQ(bush->material, 9);
    EXPECT_TRUE(bush->db_saved);
    EXPECT_TRUE(bush->dirty);
    EXPECT_FALSE(bush->persist_dirty);
    EXPECT_EQ(bush->last_generated_checkpoint_time, 12.5);

    EXPECT_EQ(get_block_raw(missing), nullptr);
    // free_tile(2) still names the tile used for the insert: wall 40 took the felled tree's place,
    // so the same tiles are free as before hydration.
    std::vector<std::string> expected = {
        format("apply.blocks.generated: override for Tree block id=% at % did not match current worldgen; skipping.",
               missing, elsewhere),
        format("apply.blocks.generated: block % at % has unknown block_type id=900 (not in registry); skipping.",
               GENERATED_ID_BIT | 99, free_tile(2)),
    };
    if (trees.size() > 1) {
        EXPECT_EQ(get_block_raw(41), nullptr);
        EXPECT_EQ(find_block_in_storage_by_pos(chunk->blocks, trees[1]->pos), trees[1]);
        expected.push_back(format("read.blocks: block 41 type=Wall at % overlaps existing block % type=Tree; skipping.",
                                  trees[1]->pos, trees[1]->id));
    }
    EXPECT_EQ(sorted(log.warnings()), sorted(expected)) << log.dump();
    EXPECT_EQ(log.count_containing(format("apply.blocks.generated patched id=% type=Bush pos=% health=33 state=5",
                                          bush->id, bush->pos)),
              1)
        << log.dump();
    EXPECT_EQ(log.count_containing(format("apply.blocks.generated sql=\"%\" params=chunk=%",
                                          CHUNK_GENERATED_BLOCK_OVERRIDES_SQL, KEY)),
              1);
    // Five rows: the bush is patched, the felled tree and the tombstone without a tree count as
    // tombstoned, and the missing tree and type 900 are skipped, 1 + 2 + 2. The time in the line
    // varies, so its start and end are matched separately.
    s64 finish_lines = 0;
    for (const std::string& line : log.texts())
        if (line.starts_with("apply.blocks.generated ok rows=5 ") &&
            line.ends_with(format("ms chunk=% patched=1 tombstoned=2 skipped=2", KEY)))
            ++finish_lines;
    EXPECT_EQ(finish_lines, 1) << log.dump();
}

TEST_F(BlockHydration, APrefetchedDataTextThatDoesNotReadKeepsTheDefaults) {
    // The column holds JSON; a text that is not JSON can only come in a result set.
    std::vector<Bush*> bushes = generated<Bush>();
    ASSERT_FALSE(bushes.empty());
    Bush* bush = bushes[0];
    // Differs from the default 64, so a bush that keeps its live value can be told from one set
    // back to the default.
    bush->material = 20;
    insert({bush->id, type_id(type_of<Bush>()), bush->pos, "NULL", 1, 1, "0", "NULL", "NULL", true});
    const world_tile tile = free_tile(0);
    insert({60, type_id(type_of<Tree>()), tile, "1", 9});
    const std::string broken = "'{\"material\": '::text AS data";
    std::string overrides = CHUNK_GENERATED_BLOCK_OVERRIDES_SQL;
    std::string players = CHUNK_PLAYER_BLOCKS_SQL;
    // The replaced text is 18 characters long. If the constant stops containing it, find gives
    // npos and replace throws, so the test cannot pass by accident on text that was never broken.
    overrides.replace(overrides.find("data::text AS data"), 18, broken);
    players.replace(players.find("data::text AS data"), 18, broken);

    // Drops earlier lines, so the count of sql= below covers just the two reads; the fetches run
    // on connections of their own.
    log.clear();
    db_apply_generated_block_overrides_for_chunk(main_db, KEY, fetch(overrides.c_str()), false);
    db_read_blocks_for_chunk(main_db, KEY, fetch(players.c_str()), false);

    EXPECT_EQ(bush->material, 20);  // its current value
    // The other columns of the row are still used; just the data text is dropped.
    EXPECT_EQ(bush->health, 1);
    auto* tree = static_cast<Tree*>(get_block_raw(60));
    ASSERT_NE(tree, nullptr) << log.dump();
    EXPECT_EQ(tree->material, 64);
    EXPECT_EQ(tree->health, 9);
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  format("apply.blocks.generated: malformed data JSON for block % at %; specialization dropped.",
                         bush->id, bush->pos),
                  format("read.blocks: malformed data JSON for block 60 at %; specialization dropped.", tile)}))
        << log.dump();
    // Prefetched results: nothing was sent on the main connection.
    EXPECT_EQ(log.count_containing("sql=\""), 0);
}

TEST_F(BlockHydration, WithoutAUsableResultNothingIsRead) {
    std::vector<Tree*> trees = generated<Tree>();
    ASSERT_FALSE(trees.empty());
    const s32 blocks = chunk->blocks.count;
    // Two rows whose effect would show if they were read: one removes a tree, the other adds a
    // wall.
    insert({trees[0]->id, type_id(type_of<Tree>()), trees[0]->pos, "NULL", 0, 2, "0", "NULL", "NULL", true, true});
    insert({70, type_id(type_of<Wall>()), free_tile(0), "1"});
    // SET succeeds with a command status and no rows, so libpq has no error text for it. That is
    // why the logged messages end right after "failed: ".
    auto failed = [&] {
        PGconn* side = PQconnectdb(db.url().c_str());
        PGresult* result = PQexec(side, "SET search_path TO public");  // a result, but not rows
        PQfinish(side);
        return result;
    };

    db_apply_generated_block_overrides_for_chunk(main_db, KEY, failed(), false);
    // Here a query is allowed, yet the unusable result is not replaced by one: wall 70 is still
    // absent at the end.
    db_read_blocks_for_chunk(main_db, KEY, failed(), true);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"apply.blocks.generated failed: ", "read.blocks failed: "}))
        << log.dump();

    // No result and no query allowed: nothing is sent. A chunk that is not resident releases
    // what it is given.
    log.clear();
    db_apply_generated_block_overrides_for_chunk(main_db, KEY, nullptr, false);
    db_read_blocks_for_chunk(main_db, KEY, nullptr, false);
    db_read_blocks_for_chunk(main_db, chunk_key(40, 40), fetch(CHUNK_PLAYER_BLOCKS_SQL), true);
    db_apply_generated_block_overrides_for_chunk(main_db, chunk_key(40, 40), nullptr, true);
    EXPECT_TRUE(log.texts().empty()) << log.dump();

    EXPECT_EQ(chunk->blocks.count, blocks);
    EXPECT_EQ(get_block_raw(trees[0]->id), trees[0]);
    EXPECT_EQ(get_block_raw(70), nullptr);
}

TEST_F(BlockHydration, ARowWrittenOverALiveKindKeepsItsRuntimeMembers) {
    const world_tile tile = free_tile(0);
    Workshop live;
    live.id = 80;
    live.pos = tile;
    live.has_active_recipe = true;
    live.active_recipe.primary_output = item_name_to_type("Axe");
    live.workshopstate = WORKSHOP_STATE::CRAFTING;
    live.craft_progress = 0.75f;
    // The add returns the block in the chunk's storage. live is just the source, so the checks go
    // through workshop.
    Workshop* workshop = block_storage_add(chunk->blocks, live);
    Exchange market;
    market.id = 81;
    market.pos = free_tile(1);
    market.update_subscriptions.push_back(7);
    Exchange* exchange = block_storage_add(chunk->blocks, market);

    // No recipe is running here and craft progress is at its default, so the text made from it
    // must overwrite the live 0.75 and the CRAFTING state.
    Workshop stored;
    stored.type = WORKSHOP_TYPE::WOODWORK;
    stored.workshopstate = WORKSHOP_STATE::IDLE;
    const NeededMaterials none{};
    ASSERT_TRUE(db_apply_block_to_existing(chunk, type_of<Workshop>(), 80, OWNER, tile, 3, BLOCK_STATE::NONE, 1,
                                           none, block_specialization_to_json(stored)));
    EXPECT_EQ(workshop->type, WORKSHOP_TYPE::WOODWORK);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.0f);
    EXPECT_EQ(workshop->active_recipe.primary_output, item_name_to_type("Axe"));  // the cycle's recipe stays
    EXPECT_EQ(workshop->health, 3);
    EXPECT_EQ(u64(workshop->owner_id), u64(OWNER));

    // "{}" names no member, and the subscription list is runtime state, so the one subscription
    // stays.
    ASSERT_TRUE(db_apply_block_to_existing(chunk, type_of<Exchange>(), 81, OWNER, market.pos, 0, BLOCK_STATE::NONE,
                                           1, none, "{}"));
    EXPECT_EQ(exchange->update_subscriptions.size(), 1u);

    // The match is by kind and id.
    EXPECT_FALSE(db_apply_block_to_existing(chunk, type_of<Wall>(), 80, OWNER, tile, 0, BLOCK_STATE::NONE, 1, none,
                                            ""));
    EXPECT_FALSE(db_apply_block_to_existing(chunk, type_of<Empty>(), 80, OWNER, tile, 0, BLOCK_STATE::NONE, 1, none,
                                            ""));
    // The refused calls passed health 0, so 3 shows that neither of them wrote it before failing
    // the match.
    EXPECT_EQ(workshop->health, 3);
}

// Stored building sites read back get their work again: a site still short of Logs its build task
// and haul, a finished one left BUILDING is finished and its row asked for at once (only flagged
// and queued until the frame flush writes block rows).
TEST_F(BlockHydration, StoredSitesGetTheirBuildTasksBackAndAFinishedOneIsCompleted) {
    Player owner;
    owner.id = 1;  // the seeded account
    // The build task goes into the owner's queue, so the owner needs a manager and is put in the
    // world before the repair.
    owner.task_manager = create_task_manager();
    put_player(owner);
    const world_tile short_tile = free_tile(0), done_tile = free_tile(1);
    // State 4 is BUILDING in both rows. The wall still needs 16 Logs; the workshop has progress 1
    // and no needed materials, so just its flag says that it is a site.
    insert({600, type_id(type_of<Wall>()), short_tile, "1", 0, 4, "0.25", R"('[{"material": "Log", "amount": 16}]')"});
    insert({601, type_id(type_of<Workshop>()), done_tile, "1", 0, 4, "1", "NULL"});
    hydrate();
    log.clear();

    // One site is given tasks and one is completed; both count as repaired.
    EXPECT_EQ(repair_build_tasks_for_chunk(*chunk), 2);

    TaskManager* manager = get_player(1)->task_manager;
    ASSERT_EQ(manager->taskqueue.size(), 1u);
    const Task* build = get_task(manager->taskqueue.front());
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->task_type, type_of<BuildTask>());
    EXPECT_EQ(build->location, short_tile);
    // The haul hangs below the build task as its child and is not in the queue itself, which is
    // why the queue holds one entry.
    ASSERT_EQ(build->children.size(), 1u);
    EXPECT_EQ(get_task(build->children[0])->task_type, type_of<BuildsiteHaulTask>());

    auto* workshop = static_cast<Workshop*>(get_block_raw(601));
    ASSERT_NE(workshop, nullptr);
    EXPECT_FALSE(has_flag(workshop->state, BLOCK_STATE::BUILDING));
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    // Without the pipeline its row is written at once: the stored row is no longer a site.
    EXPECT_FALSE(workshop->persist_dirty);
    EXPECT_EQ(value("SELECT state FROM blocks WHERE id = 601"), std::to_string(u8(workshop->state)));
    EXPECT_EQ(log.count_containing(format("task.repair_build completed stale BUILDING block=601 type=Workshop owner=1 "
                                          "location=%",
                                          done_tile)),
              1)
        << log.dump();
    EXPECT_EQ(log.count_containing(format("task.repair_build chunk=% repaired=2", KEY)), 1) << log.dump();
    // A second hydration of the same blocks makes nothing twice.
    EXPECT_EQ(repair_build_tasks_for_chunk(*chunk), 0);
    // The wall's task is already there and the workshop is no longer a site, so the queue does not
    // grow.
    EXPECT_EQ(manager->taskqueue.size(), 1u);
}

}  // namespace
