// Placing blocks: the spawn errors and what each leaves behind, the choice of ids and the block
// id counter, the building sites the spawn road makes, occupied tiles (DESTROYED blocks
// included), the generation road, and the database flag of owned blocks.
#include <gtest/gtest.h>

#include "game/block/bed.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/id_counters.h"
#include "game/item/log.h"
#include "tests/game/blocks/block_world.h"
#include "tests/support/test_database.h"

namespace {

using block_tests::BlockWorld;

// Adds nothing to the shared fixture but a suite name of its own. The tests count on the block id
// counter standing at 1 after SetUp: the first spawn of a test is expected to take id 1.
class BlockSpawn : public BlockWorld {};

TEST_F(BlockSpawn, EachErrorLeavesTheWorldAsItWasButForTheUsedId) {
    ASSERT_TRUE(spawn_tree(0, world_tile(4, 4)).ok);  // takes id 1
    Tree* destroyed = get_tree_from_pos(world_tile(4, 4));
    ASSERT_NE(destroyed, nullptr);
    ASSERT_TRUE(spawn_bush(0, world_tile(6, 6)).ok);  // id 2
    // The bit is OR-ed in, so the bush keeps its other state bits and stays in the chunk's
    // storage. That is what makes its tile count as taken in the last case below.
    get_bush_from_pos(world_tile(6, 6))->state |= BLOCK_STATE::DESTROYED;
    // Three chunks that exist but are not READY. The cases below reach them by tile: 96 / 32 = 3,
    // 130 / 32 = 4 and 170 / 32 = 5, rounded down, while tile 500 falls in chunk 15, which has no
    // record at all.
    add_chunk(chunk_key(3, 3), group, ChunkGenerationState::GENERATING_TILES);
    add_chunk(chunk_key(4, 4), group, ChunkGenerationState::FINALIZING);
    add_chunk(chunk_key(5, 5), group, ChunkGenerationState::EMPTY);

    // One failing spawn. The counter tells how far the spawn came: 3 means it gave up before
    // drawing an id, 4 means the id was drawn and then lost because the tile was taken.
    struct Case {
        const char* what;
        BlockSpawnSpec spec;
        BlockSpawnError error;
        u64 counter_after;  // the counter starts each case at 3
    };
    // The last argument of each spec is 0, which asks the spawn to draw an id itself. The first
    // case hands a Tree spec to the Wall spawn and names a free tile in a READY chunk, so the kind
    // is its only fault.
    const Case cases[] = {
        {"a spec of another kind", make_block_spawn_spec<Tree>(7, world_tile(1, 1), 0),
         BlockSpawnError::INVALID_BLOCK_TYPE, 3},
        {"no chunk record for the tile", make_block_spawn_spec<Wall>(7, world_tile(500, 500), 0),
         BlockSpawnError::MISSING_CHUNK, 3},
        {"a chunk still generating its tiles", make_block_spawn_spec<Wall>(7, world_tile(96, 96), 0),
         BlockSpawnError::MISSING_CHUNK, 3},
        {"a chunk being finalised", make_block_spawn_spec<Wall>(7, world_tile(130, 130), 0),
         BlockSpawnError::MISSING_CHUNK, 3},
        {"a chunk not yet generated", make_block_spawn_spec<Wall>(7, world_tile(170, 170), 0),
         BlockSpawnError::MISSING_CHUNK, 3},
        {"the tile of a tree", make_block_spawn_spec<Wall>(7, world_tile(4, 4), 0),
         BlockSpawnError::POSITION_OCCUPIED, 4},
        {"the tile of a DESTROYED bush not yet removed", make_block_spawn_spec<Wall>(7, world_tile(6, 6), 0),
         BlockSpawnError::POSITION_OCCUPIED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ids 1 and 2 belong to the tree and the bush, so 3 is the next free one. Storing it anew
        // for each case keeps the expected value independent of the cases before it.
        next_block_id.store(3);
        size_t registered = tilemap.block_locations.size();
        s64 stored = c00->blocks.count;
        BlockSpawnResult result = spawn_block_from_spec<Wall>(c.spec);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // A failed result holds id 0 and tile (0, 0). The latter is a real tile of c00, so a
        // caller has to look at ok or error and not at the position.
        EXPECT_EQ(result.id, 0u);
        EXPECT_EQ(result.pos, world_tile(0, 0));
        EXPECT_EQ(next_block_id.load(), c.counter_after);
        EXPECT_EQ(tilemap.block_locations.size(), registered);
        EXPECT_EQ(c00->blocks.count, stored);
    }
    // The count inside the loop covers c00 only. These checks catch a block that was refused but
    // still stored in one of the chunks that are not READY.
    for (chunk_key key : {chunk_key(3, 3), chunk_key(4, 4), chunk_key(5, 5)})
        EXPECT_EQ(get_chunk(key)->blocks.count, 0);

    // The attach on its own: no chunk, and a record without an id.
    Wall wall;
    // With a valid id the null chunk is the only thing wrong. The second call turns this round: a
    // real chunk and a free tile, but id 0.
    wall.id = 9;
    EXPECT_EQ(attach_block_to_chunk(nullptr, wall).error, BlockSpawnError::MISSING_CHUNK);
    wall.id = 0;
    wall.pos = world_tile(2, 2);
    EXPECT_EQ(attach_block_to_chunk(c00, wall).error, BlockSpawnError::INVALID_ID);
    // Still just the tree and the bush, so the refused attach stored nothing.
    EXPECT_EQ(c00->blocks.count, 2);
    EXPECT_FALSE(can_place_block(nullptr, world_tile(2, 2)));
    // The tile of the attach refused for its id is still free, which shows that the failure did
    // not reserve it.
    EXPECT_TRUE(can_place_block(c00, world_tile(2, 2)));
    EXPECT_FALSE(can_place_block(c00, world_tile(6, 6)));
}

TEST_F(BlockSpawn, PlacedBlocksAreBuildingSitesRegisteredWithTheirChunk) {
    // Tile (-1, -1) is the last tile of chunk (-1, -1), since chunk coordinates round down. The
    // block must therefore land in cmm and not in c00.
    BlockSpawnResult wall = spawn_wall(7, world_tile(-1, -1));
    ASSERT_TRUE(wall.ok);
    EXPECT_EQ(wall.id, 1u);
    EXPECT_EQ(wall.pos, world_tile(-1, -1));
    EXPECT_EQ(wall.error, BlockSpawnError::NONE);
    Wall* stored = get_wall_globally(wall.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(tilemap.block_locations.at(wall.id), chunk_key(-1, -1));
    EXPECT_EQ(cmm->blocks.count, 1);
    // Two type fields: object_type holds the common base Block, block_type the concrete kind. Code
    // that tells kinds apart needs the second.
    EXPECT_EQ(stored->object_type, type_of<Block>());
    EXPECT_EQ(stored->block_type, type_of<Wall>());
    EXPECT_EQ(stored->owner_id, 7u);
    // Compared for equality, so a fresh wall carries the BUILDING bit and no other.
    EXPECT_EQ(stored->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(stored->needed_materials[0].material, type_of<Log>());
    EXPECT_EQ(stored->needed_materials[0].amount, 16);
    // An empty Type converts to false. Only row 0 is filled, and the rows after it must be empty
    // or the site would ask for more than its 16 logs.
    for (size_t i = 1; i < NEEDED_MATERIAL_ROWS; ++i) EXPECT_FALSE(stored->needed_materials[i].material);
    EXPECT_EQ(stored->health, 0);
    EXPECT_EQ(stored->build_progress, 0.0f);
    EXPECT_FALSE(stored->dirty);  // the caller replicates the new block itself

    // Wheat is a building site too, but one that asks for no materials: the loop below expects an
    // empty row in each place, row 0 included.
    BlockSpawnResult wheat = spawn_wheat(7, world_tile(3, 0));
    ASSERT_TRUE(wheat.ok);
    EXPECT_EQ(wheat.id, 2u);
    Wheat* field = get_wheat_from_pos(world_tile(3, 0));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(field->wheatstate, WHEAT_STATE::NONE);
    for (const NeededMaterial& row : field->needed_materials) {
        EXPECT_FALSE(row.material);
        EXPECT_EQ(row.amount, 0);
    }

    // Every spawnable kind goes to its own array; the player-built ones need logs.
    struct Kind {
        // A plain function pointer, so that the named spawn functions and the template instance
        // for Exchange fit the same table.
        BlockSpawnResult (*spawn)(player_id, world_tile);
        Type type;
        bool needs_logs;
    };
    const Kind kinds[] = {{spawn_bed, type_of<Bed>(), true},         {spawn_door, type_of<Door>(), true},
                          {spawn_block<Exchange>, type_of<Exchange>(), true}, {spawn_tree, type_of<Tree>(), false},
                          {spawn_bush, type_of<Bush>(), false},       {spawn_iron_ore, type_of<IronOre>(), false}};
    // Each kind gets its own free tile in row 5, from x = 10 up to x = 15. The tree is the fourth
    // entry and so stands at x = 13, where it is looked up after the loop.
    s64 x = 10;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.type.name());
        BlockSpawnResult result = kind.spawn(3, world_tile(x, 5));
        ASSERT_TRUE(result.ok);
        Block* block = get_block(result.id);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->block_type, kind.type);
        EXPECT_EQ(block->pos, world_tile(x, 5));
        // Tested as a flag, not for equality as with the wall above, so a kind may carry other
        // state bits beside BUILDING.
        EXPECT_TRUE(has_flag(block->state, BLOCK_STATE::BUILDING));
        EXPECT_EQ(block->needed_materials[0].amount, kind.needs_logs ? 16 : 0);
        ++x;
    }
    // Natural kinds keep their own defaults under the building-site bit.
    Tree* tree = get_tree_from_pos(world_tile(13, 5));
    ASSERT_NE(tree, nullptr);
    // Unlike the wall, whose health starts at 0, a tree placed by this road has full health and
    // its 64 material from the start.
    EXPECT_EQ(tree->health, 100);
    EXPECT_EQ(tree->material, 64);
}

TEST_F(BlockSpawn, AGivenIdIsKeptAndRaisesTheCounterUnlessGenerated) {
    next_block_id.store(10);
    // The given id 500 lies above the counter at 10, so the counter moves to 500 + 1. Otherwise it
    // would reach 500 by itself later and hand out the same id twice.
    BlockSpawnResult high = spawn_block_from_spec<Wall>(make_block_spawn_spec<Wall>(2, world_tile(1, 1), 500));
    ASSERT_TRUE(high.ok);
    EXPECT_EQ(high.id, 500u);
    EXPECT_EQ(next_block_id.load(), 501u);

    // Id 5 lies below the counter, which must not move back: ids from 5 up to 500 could then be
    // drawn again.
    BlockSpawnResult low = spawn_block_from_spec<Wall>(make_block_spawn_spec<Wall>(2, world_tile(2, 1), 5));
    ASSERT_TRUE(low.ok);
    EXPECT_EQ(low.id, 5u);
    EXPECT_EQ(next_block_id.load(), 501u);

    // If the counter followed this id, the next drawn one would be GENERATED_ID_BIT | 0x1235 and
    // would fall among the generated ids. The spawn keeps the id but leaves the counter at 501.
    u64 generated = GENERATED_ID_BIT | 0x1234;
    BlockSpawnResult made = spawn_block_from_spec<Tree>(make_block_spawn_spec<Tree>(0, world_tile(3, 1), generated));
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(made.id, generated);
    EXPECT_EQ(next_block_id.load(), 501u);
    // Both ways to the block, by id and by tile, must end at the same stored object.
    EXPECT_EQ(get_tree_globally(generated), get_tree_from_pos(world_tile(3, 1)));

    // A given id vouches for itself: its location entry is overwritten.
    BlockSpawnResult again = spawn_block_from_spec<Wall>(make_block_spawn_spec<Wall>(2, world_tile(-5, -5), 5));
    // Id 5 already belongs to the wall at (2, 1), yet the spawn succeeds and the entry moves from
    // chunk (0, 0) to (-1, -1). Keeping given ids unique is therefore up to the caller.
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(tilemap.block_locations.at(5), chunk_key(-1, -1));
}

TEST_F(BlockSpawn, TilesOfNegativeCoordinatesBelongToTheChunkBelow) {
    Chunk* below = add_chunk(chunk_key(-1, -2), group);
    // -33 / 32 rounds down to -2, and the tile is row 31 of that chunk. Division that cuts toward
    // zero would give -1 and put the wall in cmm, which is why cmm is checked to be empty.
    BlockSpawnResult wall = spawn_wall(1, world_tile(-1, -33));
    ASSERT_TRUE(wall.ok);
    EXPECT_EQ(below->blocks.count, 1);
    EXPECT_EQ(cmm->blocks.count, 0);
    EXPECT_EQ(tilemap.block_locations.at(wall.id), chunk_key(-1, -2));

    // Terrain is not looked at: water takes a block too.
    set_tile(world_tile(-2, -33), TILE_TYPE::WATER);
    EXPECT_TRUE(spawn_wall(1, world_tile(-2, -33)).ok);
}

TEST_F(BlockSpawn, GenerationAddsUnregisteredBlocksWithoutIdsOnFreeTiles) {
    // The chunk belongs to no group and is not READY, so the spawn road would refuse it with
    // MISSING_CHUNK. Chunk 2 starts at tile x = 2 * 32 = 64.
    Chunk* generating = add_chunk(chunk_key(2, 0), nullptr, ChunkGenerationState::GENERATING_TILES);
    EXPECT_TRUE(add_generated_block_to_chunk<Tree>(generating, world_tile(64, 1)));
    EXPECT_TRUE(add_generated_block_to_chunk<IronOre>(generating, world_tile(65, 1)));
    EXPECT_TRUE(add_generated_block_to_chunk<Bush>(generating, world_tile(66, 1)));
    // A bush on the tree's tile is refused, so the check looks at blocks of other kinds and not
    // just at the array the new block would join.
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(generating, world_tile(64, 1)));
    EXPECT_FALSE(add_generated_block_to_chunk<Tree>(nullptr, world_tile(64, 1)));
    EXPECT_EQ(generating->blocks.count, 3);
    EXPECT_TRUE(tilemap.block_locations.empty());
    EXPECT_EQ(next_block_id.load(), 1u);

    // Without ids or location entries the blocks can only be found by searching the storage of
    // their own kind. The pointers lead into that storage, and the tree is written through its
    // pointer further down.
    Tree* tree = find_block_in_storage_by_pos(storage_array<Tree>(generating->blocks), world_tile(64, 1));
    IronOre* ore = find_block_in_storage_by_pos(storage_array<IronOre>(generating->blocks), world_tile(65, 1));
    Bush* bush = find_block_in_storage_by_pos(storage_array<Bush>(generating->blocks), world_tile(66, 1));
    ASSERT_TRUE(tree && ore && bush);
    // The casts give the list one element type, since the three pointers differ.
    for (Block* block : {static_cast<Block*>(tree), static_cast<Block*>(ore), static_cast<Block*>(bush)}) {
        EXPECT_EQ(block->id, 0u);
        EXPECT_EQ(block->owner_id, 0u);
        // No BUILDING bit: generated blocks are complete at once, unlike those from the spawn
        // road.
        EXPECT_EQ(u8(block->state), 0);
        EXPECT_EQ(block->health, 100);
    }
    EXPECT_EQ(tree->material, 64);
    EXPECT_EQ(ore->material, 4);
    EXPECT_EQ(bush->material, 64);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWING);
    EXPECT_EQ(bush->growthprogress, 0.0f);

    // Hydration later gives the generated blocks their ids and registers them; the placement
    // road then finds them by id like any other block.
    tree->id = GENERATED_ID_BIT | 77;
    // The id has to be set before this call, which enters that id in the locations together with
    // the chunk's key.
    register_block_in_chunk(tree->id, generating);
    // Without READY the wall spawn below would fail with MISSING_CHUNK before it came to look at
    // the tile.
    generating->generation_state = ChunkGenerationState::READY;
    EXPECT_EQ(get_tree_globally(GENERATED_ID_BIT | 77), tree);
    EXPECT_EQ(spawn_wall(4, world_tile(64, 1)).error, BlockSpawnError::POSITION_OCCUPIED);
}

// The database flag of a spawn, on a real connection in pipeline mode: an owned block is flagged
// as stored in its chunk and queued for the frame flush; a world-owned one is left alone.
TEST_F(BlockSpawn, OwnedBlocksAreQueuedForTheDatabaseWorldBlocksAreNot) {
    test_support::TestDatabase database;
    ASSERT_TRUE(database.ok()) << database.error();
    // The default outbox reports no database, so the spawn would flag nothing. This one has to be
    // in place before the first spawn.
    install_server_outbox();
    ASSERT_TRUE(db_connect(main_db, database.url().c_str()).ok);
    ASSERT_TRUE(db_async_start(main_db));

    // The wall has owner 7 and the tree owner 0. The owner decides whether the spawn asks for a
    // row.
    BlockSpawnResult owned = spawn_wall(7, world_tile(1, 1));
    BlockSpawnResult world = spawn_tree(0, world_tile(2, 1));
    ASSERT_TRUE(owned.ok && world.ok);
    EXPECT_TRUE(get_block(owned.id)->persist_dirty);
    EXPECT_FALSE(get_block(world.id)->persist_dirty);
    {
        // The queue is shared between threads and is read under its mutex. The inner scope lets go
        // of the mutex before the disconnect and the next spawn.
        std::lock_guard lock(dirty_queue_mutex);
        EXPECT_EQ(dirty_block_ids, std::vector<block_id>{owned.id});
    }
    // The server outbox stays installed, so the spawn below goes through it and finds the
    // connection gone.
    db_disconnect(main_db);

    // Without a connection nothing is flagged.
    BlockSpawnResult offline = spawn_wall(7, world_tile(3, 1));
    ASSERT_TRUE(offline.ok);
    EXPECT_FALSE(get_block(offline.id)->persist_dirty);
}

}  // namespace
