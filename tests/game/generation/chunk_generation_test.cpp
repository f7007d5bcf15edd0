// The chunk generation service with its eight workers on real threads and connections, and the
// hydration of the chunks they finish.
#include <gtest/gtest.h>

#include <tuple>

#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/wall.h"
#include "game/entity/entity.h"
#include "game/entity/pig.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/outbox.h"
#include "game/player.h"
#include "tests/game/generation/generation_world.h"

namespace generation_test {
namespace {

// A comparison counts as 1 or 0, so the sum is the number of matching tiles, at most 1024 for a
// chunk of 32 by 32.
s64 count_tiles(const Chunk& chunk, TILE_TYPE type) {
    s64 n = 0;
    for (TILE_TYPE tile : chunk.tiles) n += tile == type;
    return n;
}

// The live entity of the kind whose generated id belongs to the tile, in any group.
template <class K>
K* generated_entity_at(world_tile tile) {
    // The id is derived from the kind and the tile, so the lookup finds the animal wherever it has
    // walked since. The cast below relies on the id having been made for K.
    Entity* entity = get_entity(make_generated_entity_id(type_of<K>(), tile));
    return entity ? static_cast<K*>(entity) : nullptr;
}

// A tile is 32 world units wide and the animal stands in its middle: 2 * 32 + 16 = 80 and 22 * 32
// + 16 = 720.
constexpr world_tile GOLDEN_PIG_TILE{2, 22};  // world position (80, 720)

// A player's wall (id 500, owner 2) stored at tile (5, 5) of chunk (0, 0).
void store_player_wall(GenerationWorld& world) {
    // The user goes in first because the block row names it as owner. Callers must store the wall
    // before they request chunk (0, 0), or the job could read the table too early.
    world.add_user(2);
    ASSERT_EQ(world.db.exec(format("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, "
                                   "build_progress) VALUES (500, %, 2, 5, 5, 0, 1, 1)",
                                   world.type_id("block_types", "Wall"))),
              "");
}

// Brings up 4 rows of 3 chunks, 12 in all, in one go. It checks two things together: that
// generation gives its fixed contents where no row interferes, and that stored rows add to those
// contents or override them.
TEST_F(GenerationWorld, GridAroundTheOriginComesUpWithItsGoldenContentsAndTheStoredRows) {
    // Rows put in by SQL before any chunk exists: a player's wall in chunk (-1, 2), the tombstone
    // of the first tree of chunk (1, 0) and a player's worker unit in chunk (0, 1).
    add_user(2);
    // Generates chunk (1, 0) apart from the server to learn where a tree will stand. A generated
    // block's id follows from its kind and tile, so the tombstone can be written before the server
    // has made the chunk.
    GeneratedChunk east({1, 0});
    world_tile felled = east.first_tree();
    block_id felled_id = make_generated_block_id(type_of<Tree>(), felled);
    // Tile (-5, 70) lies in chunk (-1, 2): 70 / 32 rounds down to 2, and -5 / 32 rounds down, not
    // towards zero, to -1. A negative coordinate is used so that wrong rounding would show.
    ASSERT_EQ(db.exec(format("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                             "generated) VALUES (500, %, 2, -5, 70, 0, 1, 1, false)",
                             type_id("block_types", "Wall"))),
              "");
    // The row must carry the very id that generation will compute for this tree. With another id
    // it would not stand for the tree, and the tree would come up again.
    ASSERT_EQ(db.exec(format("INSERT INTO blocks (id, block_type, x, y, health, state, build_progress, generated, "
                             "deleted) VALUES (%, %, %, %, 0, 2, 0, true, true)",
                             u64(felled_id), type_id("block_types", "Tree"), felled.x, felled.y)),
              "");
    // Entities are stored in world units, blocks in tiles: (40, 1100) is tile (1, 34), which is in
    // chunk (0, 1).
    ASSERT_EQ(db.exec(format("INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES (700, %, 2, "
                             "40.0, 1100.0, 100)",
                             type_id("entity_types", "Brimlet"))),
              "");
    // Two stacks of logs: one on the ground of chunk (0, 1), one carried by that unit.
    for (auto [id, kind, key, x, y] : {std::tuple{900, 1, 0, 3, 40}, std::tuple{901, 3, 700, 1, 34}}) {
        // The stack row holds what the item is, and the slot row below holds where it is. Each
        // stack needs both.
        ASSERT_EQ(db.exec(format("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES (%, 2, %, 5, "
                                 "0)",
                                 id, type_id("item_types", "Log"))),
                  "");
        // Kind 1 is read back as a chunk group and kind 3 as an entity. The ground stack is stored
        // with key 0, so its group has to come from its tile: (3, 40) lies in chunk (0, 1). The
        // carried stack names unit 700 and has the unit's tile, (1, 34).
        ASSERT_EQ(db.exec(format("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) "
                                 "VALUES (%, %, %, %, %, 0, 4)",
                                 id, kind, key, x, y)),
                  "");
    }

    start_workers();
    pipeline();
    // Cleared after the setup, so that the log counts at the end cover only the requests and the
    // collecting.
    log.clear();
    std::vector<chunk_key> keys;
    for (s64 y = -1; y <= 2; ++y)
        for (s64 x = -1; x <= 1; ++x) keys.push_back({x, y});
    // The chunks are all requested before anything is collected, so the workers have several jobs
    // in hand at once.
    for (chunk_key key : keys) ASSERT_NE(ensure_server_chunk_generation(key, 0, false), nullptr);
    ASSERT_TRUE(collect_all()) << log.dump();

    for (chunk_key key : keys) {
        Chunk* chunk = get_chunk(key);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY) << format("%", key);
        EXPECT_NE(chunk->group, nullptr) << format("%", key);
    }

    // Chunk (0, 0) as generation makes it, everywhere.
    Chunk& origin = *get_chunk(chunk_key{0, 0});
    // 1024 is the whole chunk, 32 * 32 tiles: no other tile type occurs in it.
    EXPECT_EQ(count_tiles(origin, TILE_TYPE::GRASS), 1024);
    EXPECT_EQ(storage_array<Tree>(origin.blocks).count(), 102);
    EXPECT_EQ(storage_array<IronOre>(origin.blocks).count(), 74);
    EXPECT_EQ(storage_array<Bush>(origin.blocks).count(), 0);
    // Looks a known tree up by its computed id, which also shows that the block was registered and
    // not just stored in the chunk.
    EXPECT_NE(get_block(make_generated_block_id(type_of<Tree>(), {3, 0})), nullptr);
    Pig* pig = generated_entity_at<Pig>(GOLDEN_PIG_TILE);
    ASSERT_NE(pig, nullptr);
    EXPECT_EQ(pig->p, world_pos(80, 720));

    // The stored rows are applied.
    Block* wall = get_block_from_pos(world_tile{-5, 70});
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->block_type, type_of<Wall>());
    EXPECT_EQ(wall->id, block_id(500));
    EXPECT_EQ(get_chunk(world_tile{-5, 70})->key, chunk_key(-1, 2));
    // Block id 500 came from a row, not from the counter. The counter has to move past it, to 501
    // or more, or a newly built block could be given the wall's id.
    EXPECT_GE(u64(next_block_id.next.load()), 501u);
    // The felled tree has to be gone both by id and by tile. An entry left in either table would
    // still block the tile or answer a lookup.
    EXPECT_EQ(get_block_raw(felled_id), nullptr);
    EXPECT_EQ(get_block_from_pos_raw(felled), nullptr);
    Entity* unit = get_entity(700);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->entity_type, type_of<Brimlet>());
    EXPECT_EQ(get_chunk(unit->p)->key, chunk_key(0, 1));
    {
        // The item lookups are made under the pool mutex, and the block releases it before the log
        // is checked.
        std::lock_guard lock(item_pools_mutex);
        ASSERT_NE(get_item(900), nullptr);
        // The stored key was 0, but the owner is now the group that chunk (0, 1) belongs to in
        // this run.
        EXPECT_EQ(get_item_owner(900).owner, (ItemOwner{OWNER_KIND::CHUNK_GROUP, u64(get_chunk(chunk_key{0, 1})->group->id)}));
        ASSERT_NE(get_item(901), nullptr);
        EXPECT_EQ(get_item_owner(901).owner, (ItemOwner{OWNER_KIND::ENTITY, 700}));
    }

    // The main connection sent nothing to hydrate the prefetched chunks: every statement of the
    // hydration would have logged its begin line on this thread.
    EXPECT_EQ(log.count_containing(" sql="), 0) << log.dump();
    EXPECT_EQ(log.count_containing("chunk.timeline server_generation_queued"), s64(keys.size()));
    EXPECT_EQ(log.count_containing("chunk.timeline server_generation_complete"), s64(keys.size()));
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

// Five requests for one key are made before anything is collected. They must return the same
// chunk, share one job and leave a list of waiting players without duplicates.
TEST_F(GenerationWorld, RequestsQueueOneJobAndRecordEachWaitingPlayerOnce) {
    Player five;
    five.id = 5;
    put_player(five);
    Player six;
    six.id = 6;
    put_player(six);
    start_workers();

    chunk_key key{4, -3};
    Chunk* chunk = ensure_server_chunk_generation(key, 6, true);
    ASSERT_NE(chunk, nullptr);
    // The state changes within the request itself, before a worker has finished. That is how the
    // later requests can tell that a job is already under way.
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(ensure_server_chunk_generation(key, 5, true), chunk);
    EXPECT_EQ(ensure_server_chunk_generation(key, 6, false), chunk);
    EXPECT_EQ(ensure_server_chunk_generation(key, 0, true), chunk);
    EXPECT_EQ(ensure_server_chunk_generation(key, 77, true), chunk);  // no such player
    // The order is that of the first requests, 6 and then 5. The second request of 6 adds nothing,
    // and neither do player 0 and the unknown player 77.
    EXPECT_EQ(chunk->players_that_want_to_init, (std::vector<player_id>{6, 5}));
    EXPECT_EQ(chunk_generation_jobs_outstanding(), 1);
    EXPECT_EQ(log.count_starting("chunk.timeline server_generation_queued key={4, -3}"), 1) << log.dump();

    ASSERT_TRUE(collect_all());
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    EXPECT_TRUE(chunk->players_that_want_to_init.empty());
    // The two players are 6 and 5, counted before the list is emptied.
    EXPECT_EQ(log.count_starting("gen-complete: chunk {4, -3} done (2 players)"), 1) << log.dump();
    // A READY chunk queues nothing more.
    EXPECT_EQ(ensure_server_chunk_generation(key, 5, true), chunk);
    EXPECT_EQ(chunk_generation_jobs_outstanding(), 0);
}

// A request without running workers still makes the chunk but leaves it EMPTY, so that a later
// request can queue it. The warning is given once, not for each request.
TEST_F(GenerationWorld, StoppedWorkersLeaveTheChunkEmptyWithOneWarningPerStop) {
    const char* warning = "Chunk generation is not running; chunk % stays EMPTY.";
    ASSERT_NE(ensure_server_chunk_generation({0, 0}, 0, false), nullptr);
    ASSERT_NE(ensure_server_chunk_generation({1, 0}, 0, false), nullptr);
    EXPECT_EQ(get_chunk(chunk_key{0, 0})->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_EQ(get_chunk(chunk_key{1, 0})->generation_state, ChunkGenerationState::EMPTY);
    // Two chunks were requested, but only the first is named.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{format(warning, chunk_key(0, 0))});

    // A start followed by a stop arms the warning again. The next two requests give one new line,
    // which names chunk (1, 0).
    start_workers();
    stop_server_chunk_generation();
    log.clear();
    (void)ensure_server_chunk_generation({1, 0}, 0, false);
    (void)ensure_server_chunk_generation({1, 0}, 0, false);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{format(warning, chunk_key(1, 0))});
    EXPECT_EQ(chunk_generation_jobs_outstanding(), 0);
}

TEST_F(GenerationWorld, AFailedFenceLeavesTheChunkEmptyAndALaterRequestQueuesIt) {
    start_workers();
    pipeline();
    // A write waits in the batch, so that the fence needs the connection.
    DbParams none;
    // The update sets the rate to itself, so it is a real write that changes no value.
    ASSERT_TRUE(db_send_or_exec_params(main_db, "UPDATE world_clock SET rate = rate WHERE id = 1", none, "update",
                                       "world_clock", 1)
                    .ok);
    // The other connection ends this backend on the server's side. The main connection does not
    // know of it yet and finds out when the fence uses it.
    int backend = PQbackendPID(main_db.connection);
    ASSERT_EQ(db.exec(format("SELECT pg_terminate_backend(%)", backend)), "");

    Chunk* chunk = ensure_server_chunk_generation({2, 2}, 0, false);
    ASSERT_NE(chunk, nullptr);
    // The chunk must not be left in GENERATING_TILES here: no job exists for it, so it would wait
    // for ever and later requests would not queue one.
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_EQ(log.count("Could not establish the persistence fence for chunk {2, 2}."), 1) << log.dump();
    EXPECT_EQ(chunk_generation_jobs_outstanding(), 0);

    // Once the connection is back the next request queues the job.
    auto until = std::chrono::steady_clock::now() + 30s;
    // Pumping is what brings the connection back. The limit of 30 seconds turns a failed reconnect
    // into a test failure instead of a hang.
    while (main_db.connection_lost && std::chrono::steady_clock::now() < until) {
        db_async_pump(main_db);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(main_db.connection_lost) << log.dump();
    (void)ensure_server_chunk_generation({2, 2}, 0, false);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    ASSERT_TRUE(collect_all());
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
}

TEST_F(GenerationWorld, StopFreesWaitingAndFinishedJobsAndTheirChunksStayGenerating) {
    start_workers();
    // With 40 jobs for eight workers, the stop is likely to find jobs waiting, in work and
    // finished.
    for (s64 x = 0; x < 40; ++x) (void)ensure_server_chunk_generation({x, 7}, 0, false);
    stop_server_chunk_generation();
    EXPECT_FALSE(chunk_generation_running());
    // The count must be back at zero although none of the jobs was collected. The chunks keep
    // their state because only collecting a result moves them on.
    EXPECT_EQ(chunk_generation_jobs_outstanding(), 0);
    for (s64 x = 0; x < 40; ++x)
        EXPECT_EQ(get_chunk(chunk_key{x, 7})->generation_state, ChunkGenerationState::GENERATING_TILES);
    // Nothing is collected afterwards; LeakSanitizer checks that every job, storage and result
    // was freed.
    pre_update();
    // A job left in the finished queue would have been collected by the update above and logged
    // this line.
    EXPECT_EQ(log.count_containing("gen-complete"), 0);
}

TEST_F(GenerationWorld, AJobWhoseChunkWasMadeAgainIsDroppedAsMissing) {
    start_workers();
    Chunk* chunk = ensure_server_chunk_generation({-3, 5}, 0, false);
    ASSERT_NE(chunk, nullptr);
    // As if the chunk had been removed and made again: another serial on the same key.
    chunk->generation_serial += 1000;
    ASSERT_TRUE(collect_all());
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(chunk->group, nullptr);
    // The result is dropped with one line, and the chunk is left as it was, without a group.
    EXPECT_EQ(log.count_starting("gen-complete: chunk {-3, 5} MISSING from tilemap; skipping (entities="), 1)
        << log.dump();
    EXPECT_EQ(log.count_starting("gen-complete frame timing frame="), 1);
    EXPECT_NE(log.find_starting("gen-complete frame timing").find("integrated=0 missing=1"), std::string::npos);
}

// What becomes of the generated pig of chunk (0, 0) with each stored row of its id.
struct StoredPigCase {
    const char* name;
    // Pasted into the INSERT as three values, so its order must match the columns x, y, deleted.
    const char* row;  // x, y, deleted of its stored row; null for none
    // True only if the animal comes from generation. A live animal that was loaded from its row
    // has false here.
    bool attached_at_generation;
    bool live;
    // Compared only when the animal is live, so the other cases leave it empty.
    world_pos p;
};

class StoredGeneratedAnimal : public GenerationWorld, public ::testing::WithParamInterface<StoredPigCase> {};

TEST_P(StoredGeneratedAnimal, TheStoredRowStandsForTheAnimal) {
    const StoredPigCase& c = GetParam();
    // The stored row uses the id generation will give the pig. This is what makes the row stand
    // for that animal and not for a second one.
    entity_id pig_id = make_generated_entity_id(type_of<Pig>(), GOLDEN_PIG_TILE);
    if (c.row) {
        ASSERT_EQ(db.exec(format("INSERT INTO entities (id, entity_type, x, y, deleted, health) VALUES (%, %, %, 80)",
                                 u64(pig_id), type_id("entity_types", "Pig"), c.row)),
                  "");
    }
    start_workers();
    pipeline();
    (void)ensure_server_chunk_generation({0, 0}, 0, false);
    ASSERT_TRUE(collect_all()) << log.dump();

    Entity* pig = get_entity(pig_id);
    EXPECT_EQ(pig != nullptr, c.live);
    if (pig) {
        EXPECT_EQ(pig->p, c.p);
    }
    // Only an animal attached from generation has its row written (flagged for the flush).
    std::lock_guard lock(dirty_queue_mutex);
    // Counting, rather than searching, also catches an animal queued twice. One loaded from its
    // row is already saved and must not be queued.
    EXPECT_EQ(std::count(dirty_entity_ids.begin(), dirty_entity_ids.end(), pig_id), c.attached_at_generation ? 1 : 0);
    EXPECT_TRUE(log.errors().empty()) << log.dump();
}

// A chunk is 32 * 32 = 1024 world units wide. The pig at (500, 500) is still in chunk (0, 0) and
// is loaded there. At x = 5000 it belongs to chunk (4, 0), which is not up, so it is not live, and
// generation must not make a second one at its old tile.
INSTANTIATE_TEST_SUITE_P(Rows, StoredGeneratedAnimal,
                         ::testing::Values(StoredPigCase{"NoRow", nullptr, true, true, world_pos(80, 720)},
                                           StoredPigCase{"Killed", "80, 720, true", false, false, {}},
                                           StoredPigCase{"Wandered", "500, 500, false", false, true,
                                                         world_pos(500, 500)},
                                           StoredPigCase{"WanderedAway", "5000, 500, false", false, false, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the read, an animal that was killed or has wandered off cannot be told from one that was
// never saved. Attaching none avoids bringing back a dead one or doubling a live one, and the
// chunk still becomes READY.
TEST_F(GenerationWorld, AFailedGeneratedEntityReadAttachesNoAnimalAndWarnsOnce) {
    // Every entity read of the workers fails; the blocks still come.
    ASSERT_EQ(db.exec("ALTER TABLE entities RENAME TO entities_away"), "");
    start_workers();
    (void)ensure_server_chunk_generation({0, 0}, 0, false);
    ASSERT_TRUE(collect_all()) << log.dump();

    Chunk* chunk = get_chunk(chunk_key{0, 0});
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    EXPECT_EQ(storage_array<Tree>(chunk->blocks).count(), 102);
    EXPECT_EQ(generated_entity_at<Pig>(GOLDEN_PIG_TILE), nullptr);
    // The one candidate is the pig that the check above finds missing.
    EXPECT_EQ(log.count("Skipping generated entity integration for chunk {0, 0} because persisted-id prefetch "
                        "failed (candidates=1)"),
              1)
        << log.dump();
    // The chunk's entity read failed on the worker, and its result is checked again here.
    EXPECT_GE(log.count_starting("prefetch.entities failed: "), 1) << log.dump();
    EXPECT_GE(log.count_starting("read.entities failed: "), 1) << log.dump();
}

TEST_F(GenerationWorld, WithoutAMainConnectionTheChunkHoldsOnlyWhatGenerationMade) {
    store_player_wall(*this);
    start_workers();
    (void)ensure_server_chunk_generation({0, 0}, 0, false);
    // The connection is closed after the request, so the job is queued normally and only the
    // collecting finds no database.
    db_disconnect(main_db);
    ASSERT_TRUE(collect_all()) << log.dump();

    Chunk* chunk = get_chunk(chunk_key{0, 0});
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    // The wall's row is in the table, but it is not applied, even if a worker has read it.
    EXPECT_EQ(storage_array<Wall>(chunk->blocks).count(), 0);
    EXPECT_EQ(storage_array<Tree>(chunk->blocks).count(), 102);
    // The animal is there; without a database nothing is flagged for a write.
    EXPECT_NE(generated_entity_at<Pig>(GOLDEN_PIG_TILE), nullptr);
}

TEST_F(GenerationWorld, AChunkWithoutPrefetchedRowsReadsThemInsideTheHydrationBarrier) {
    store_player_wall(*this);
    pipeline();
    ChunkGroup& group = test_support::activate_group(1);
    // The chunk is built by hand in the state a collected job would have, since no workers run in
    // this test.
    Chunk* chunk = test_support::add_test_chunk({0, 0}, &group, ChunkGenerationState::FINALIZING, TILE_TYPE::NONE);
    EntityStorage animals;
    generate_chunk_contents(chunk, &animals);
    // The animals are not handed on to the finalizing, so their storage is released here.
    reset_entity_storage(animals);

    // Empty results mean that nothing was prefetched, so the finalizing has to read the rows
    // itself on the main connection.
    ChunkHydrationResults none;
    finalize_generated_chunk(chunk, none);
    // The barrier leaves the pipeline for the synchronous reads and must enter it again. There is
    // one begin and one end, so the reads share a single barrier.
    EXPECT_TRUE(main_db.pipeline_active);
    EXPECT_EQ(log.count_starting("db synchronous barrier begin reason=\"chunk hydration\""), 1) << log.dump();
    EXPECT_EQ(log.count_starting("db synchronous barrier end reason=\"chunk hydration\""), 1);
    Block* wall = get_block_from_pos(world_tile{5, 5});
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->id, block_id(500));
    // Every generated block has its id and its entry in the block location table.
    EXPECT_NE(get_block(make_generated_block_id(type_of<Tree>(), {3, 0})), nullptr);
    EXPECT_NE(log.find_starting("chunk.hydrate timing chunk={0, 0} "), "");
}

TEST_F(GenerationWorld, ExchangesOfAFinalizedChunkAreRestoredDestroyedOrNot) {
    ChunkGroup& group = test_support::activate_group(1);
    Chunk* chunk = test_support::add_test_chunk({0, 0}, &group, ChunkGenerationState::FINALIZING);
    Exchange live;
    live.block_type = type_of<Exchange>();
    live.pos = {1, 1};
    live.owner_id = 1;
    live.id = 40;
    // A copy that differs in tile, id and state, so the destroyed flag is what decides the
    // different outcome.
    Exchange gone = live;
    gone.pos = {2, 1};
    gone.id = 41;
    gone.state = BLOCK_STATE::DESTROYED;
    block_storage_add(chunk->blocks, live);
    block_storage_add(chunk->blocks, gone);
    // Without a database no rows are read, so the two exchanges placed above are the only ones to
    // restore.
    db_disconnect(main_db);

    ChunkHydrationResults none;
    finalize_generated_chunk(chunk, none);
    // The count includes the destroyed exchange: restoring walks the stored records, whatever
    // their state.
    EXPECT_NE(log.find_starting("chunk.hydrate timing chunk={0, 0} ").find(" exchanges=2 players=0"), std::string::npos)
        << log.dump();
    // Only the live one is registered.
    EXPECT_NE(get_block(40), nullptr);
    EXPECT_EQ(get_block_raw(41), nullptr);
}

}  // namespace
}  // namespace generation_test
