// The tile map: chunks created, found and removed with their serials and the resident limit,
// tiles and traversability, the block location table and the block lookups, block removal
// from a chunk, chunk groups, and the object id counters.
#include <gtest/gtest.h>

#include "game/block/bush.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/id_counters.h"
#include "game/chunk.h"
#include "game/server/block_rows.h"
#include "tests/support/log_capture.h"

namespace {

// The tests work on the one global tilemap, so it is cleared on both sides of each test to keep
// chunks and table entries from reaching the next one.
class Tilemap_ : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // The location table needs its own clear because removing a chunk leaves its entries behind.
    // Serial 0 puts the counter back to the state before a first serial was set, which the
    // creation test relies on.
    static void clear() {
        reset_tilemap_chunk_storage();
        tilemap.block_locations.clear();
        tilemap.entity_group_registry.clear();
        tilemap.active_groups.clear();
        tilemap.next_generation_serial = 0;
    }
};

TEST_F(Tilemap_, ChunksAreCreatedOnceWithNewSerials) {
    Chunk* chunk = init_chunk(chunk_key(2, -3));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->key, chunk_key(2, -3));
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_NE(chunk->generation_serial, 0u);  // also before the tile map set its first serial
    EXPECT_EQ(chunk->owner_id, 0u);
    EXPECT_EQ(chunk->group, nullptr);
    EXPECT_EQ(chunk->blocks.count, 0);
    for (TILE_TYPE tile : chunk->tiles) ASSERT_EQ(tile, TILE_TYPE::NONE);
    u64 serial = chunk->generation_serial;

    // Asking for a resident key returns the existing chunk and uses up no serial, which is why the
    // next new chunk gets exactly serial + 1.
    EXPECT_EQ(init_chunk(chunk_key(2, -3)), chunk);
    EXPECT_EQ(chunk->generation_serial, serial);
    Chunk* other = init_chunk(chunk_key(0, 0));
    EXPECT_EQ(other->generation_serial, serial + 1);
    EXPECT_EQ(get_chunk(chunk_key(2, -3)), chunk);
    // A chunk is 32 tiles wide, so chunk (2, -3) covers x 64 to 95 and y -96 to -65. These two
    // tiles are its opposite corners, and x = 96 already belongs to chunk (3, -3).
    EXPECT_EQ(get_chunk(world_tile(64, -96)), chunk);
    EXPECT_EQ(get_chunk(world_tile(95, -65)), chunk);
    // In world units a chunk edge is 1024 long: 2048 / 1024 = 2 and -3072 / 1024 = -3.
    EXPECT_EQ(get_chunk(world_pos(2048.0f, -3072.0f)), chunk);
    EXPECT_EQ(get_chunk(world_tile(96, -65)), nullptr);

    // A removed chunk made again is another incarnation.
    EXPECT_TRUE(remove_chunk(chunk_key(2, -3)));
    EXPECT_EQ(get_chunk(chunk_key(2, -3)), nullptr);
    // Freed chunk slots are reused, so neither the key nor the address can tell the new chunk from
    // the removed one. The serial can.
    Chunk* again = init_chunk(chunk_key(2, -3));
    EXPECT_NE(again->generation_serial, serial);

    // The counter wraps to 1, never to 0.
    tilemap.next_generation_serial = UINT64_MAX;
    // The counter holds the next serial to give out, so this chunk gets the maximum itself. Adding
    // one would give 0, which is skipped.
    EXPECT_EQ(init_chunk(chunk_key(9, 9))->generation_serial, UINT64_MAX);
    EXPECT_EQ(init_chunk(chunk_key(9, 10))->generation_serial, 1u);
}

TEST_F(Tilemap_, AtMost4096ChunksAreResident) {
    std::vector<Chunk*> chunks;
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; ++i) {
        // The keys fill a 64 by 64 square row by row, so chunk (x, y) is chunks[y * 64 + x]: (5,
        // 5) is at 325, (7, 0) at 7 and (63, 63) at 4095.
        Chunk* chunk = init_chunk(chunk_key(i % 64, i / 64));
        ASSERT_NE(chunk, nullptr) << i;
        chunks.push_back(chunk);
    }
    // With the limit reached, a new key gets null, so a caller of init_chunk has to check its
    // result.
    EXPECT_EQ(init_chunk(chunk_key(-1, -1)), nullptr);
    EXPECT_EQ(init_chunk(chunk_key(5, 5)), chunks[5 * 64 + 5]);  // resident keys are still found
    EXPECT_TRUE(remove_chunk(chunk_key(7, 0)));
    Chunk* made = init_chunk(chunk_key(-1, -1));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made, chunks[7]);  // the freed slot is reused
    // Chunk addresses stayed stable through all of it.
    EXPECT_EQ(get_chunk(chunk_key(63, 63)), chunks.back());
}

TEST_F(Tilemap_, GeneratingChunksAreNotRemoved) {
    struct Case {
        ChunkGenerationState state;
        bool removed;
    } cases[] = {
        {ChunkGenerationState::EMPTY, true},
        {ChunkGenerationState::GENERATING_TILES, false},
        {ChunkGenerationState::GENERATING_RENDER_DATA, false},
        {ChunkGenerationState::FINALIZING, false},
        {ChunkGenerationState::READY, true},
    };
    for (const Case& c : cases) {
        Chunk* chunk = init_chunk(chunk_key(1, 1));
        chunk->generation_state = c.state;
        EXPECT_EQ(remove_chunk(chunk_key(1, 1)), c.removed) << enum_member_name(c.state);
        EXPECT_EQ(get_chunk(chunk_key(1, 1)) == nullptr, c.removed);
        // A refused removal leaves the chunk resident and removable once its state allows it.
        // Taking it out here gives the next case a newly made chunk under the same key.
        if (!c.removed) {
            chunk->generation_state = ChunkGenerationState::EMPTY;
            EXPECT_TRUE(remove_chunk(chunk_key(1, 1)));
        }
    }
    // An absent chunk also gives false, so the result alone does not separate "not there" from
    // "still generating".
    EXPECT_FALSE(remove_chunk(chunk_key(1, 1)));
    EXPECT_FALSE(chunk_is_ready(nullptr));
}

TEST_F(Tilemap_, TilesAreReadFromTheirChunk) {
    Chunk* chunk = init_chunk(chunk_key(-1, -1));
    // Tiles are stored by row, 32 to a row, so local (31, 31) is 31 * 32 + 31 = 1023. World tile
    // -1 in chunk -1 is local -1 + 32 = 31.
    chunk->tiles[1023] = TILE_TYPE::GRASS;  // local (31, 31)
    chunk->tiles[0] = TILE_TYPE::WATER;     // local (0, 0): tile (-32, -32)
    // The capture has to exist before the lookups, and its lines add up. The checks for an empty
    // log therefore come before the one call that is expected to write.
    test_support::LogCapture log;
    EXPECT_EQ(get_tile(world_tile(-1, -1)), TILE_TYPE::GRASS);
    EXPECT_TRUE(is_traversable(world_tile(-1, -1)));
    EXPECT_EQ(get_tile(world_tile(-32, -32)), TILE_TYPE::WATER);
    EXPECT_FALSE(is_traversable(world_tile(-32, -32)));
    EXPECT_TRUE(is_traversable(chunk, local_tile(31, 31)));
    EXPECT_FALSE(is_traversable(nullptr, local_tile(31, 31)));
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(is_traversable(world_tile(0, 0)));  // no chunk: false, and no line
    EXPECT_TRUE(log.lines().empty());
    // Tile x = 33 falls in chunk 1, which is not resident. NONE is also what a newly made chunk
    // holds, so the error line is what marks the chunk as missing.
    EXPECT_EQ(get_tile(world_tile(33, 0)), TILE_TYPE::NONE);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "get_tile: chunk {1, 0} missing for tile {33, 0}");
    EXPECT_EQ(log.lines()[0].bits & TOPIC_MASK, TOPIC_CONTENT);
}

TEST_F(Tilemap_, BlocksAreFoundThroughTheLocationTable) {
    Chunk* chunk = init_chunk(chunk_key(-1, 0));
    Tree tree;
    tree.id = 11;
    tree.pos = world_tile(-5, 7);
    // Storing the record and registering its id are separate steps. The lookups by id alone need
    // the table entry to learn the chunk, while those given a tile get the chunk from it.
    Tree* stored = block_storage_add(chunk->blocks, tree);
    register_block_in_chunk(tree.id, chunk);
    register_block_in_chunk(0, chunk_key(4, 4));  // id 0 is never registered
    EXPECT_EQ(tilemap.block_locations.count(0), 0u);

    EXPECT_EQ(get_block_raw(11), stored);
    EXPECT_EQ(get_block(11), stored);
    EXPECT_EQ(get_block_from_chunk(world_tile(-5, 7), 11), stored);
    // Tile x = 5 lies in chunk 0, while the tree at x = -5 is in chunk -1. The id is looked for
    // only in the chunk of the given tile, even though the table knows where it is.
    EXPECT_EQ(get_block_from_chunk(world_tile(5, 7), 11), nullptr);  // another chunk
    EXPECT_EQ(get_block_from_pos(world_tile(-5, 7)), stored);
    EXPECT_EQ(get_block_from_pos(world_tile(-5, 8)), nullptr);

    // DESTROYED is a flag added to the state, and the record stays in storage. The plain lookups
    // hide such a block and the raw ones still return it.
    stored->state |= BLOCK_STATE::DESTROYED;
    EXPECT_EQ(get_block(11), nullptr);
    EXPECT_EQ(get_block_raw(11), stored);
    EXPECT_EQ(get_block_from_chunk(world_tile(-5, 7), 11), nullptr);
    EXPECT_EQ(get_block_from_chunk_raw(world_tile(-5, 7), 11), stored);
    EXPECT_EQ(get_block_from_pos(world_tile(-5, 7)), nullptr);
    EXPECT_EQ(get_block_from_pos_raw(world_tile(-5, 7)), stored);

    // An entry whose chunk is gone resolves to nothing.
    EXPECT_TRUE(remove_chunk(chunk_key(-1, 0)));
    EXPECT_EQ(tilemap.block_locations.count(11), 1u);
    EXPECT_EQ(get_block_raw(11), nullptr);
}

TEST_F(Tilemap_, DestroyingABlockRemovesItAndItsLocation) {
    Chunk* chunk = init_chunk(chunk_key(-1, -1));
    Wall wall;
    wall.id = 5;
    wall.owner_id = 2;
    wall.pos = world_tile(-1, -1);
    block_storage_add(chunk->blocks, wall);
    register_block_in_chunk(wall.id, chunk);
    Bush bush;
    bush.id = GENERATED_ID_BIT | 17;
    bush.pos = world_tile(-2, -1);
    Bush* kept = block_storage_add(chunk->blocks, bush);
    register_block_in_chunk(bush.id, chunk);

    // Both the tile and the id must fit: tile (-1, -1) has its chunk, but no block there has id 6.
    // A failed call leaves the count at 2.
    EXPECT_FALSE(destroy_block_from_chunk(world_tile(-1, -1), 6));
    EXPECT_FALSE(destroy_block_from_chunk(world_tile(40, 40), 5));  // no chunk there
    EXPECT_EQ(chunk->blocks.count, 2);

    EXPECT_TRUE(destroy_block_from_chunk(world_tile(-1, -1), 5));
    EXPECT_EQ(chunk->blocks.count, 1);
    EXPECT_EQ(find_block_in_storage(chunk->blocks, 5), nullptr);
    EXPECT_EQ(tilemap.block_locations.count(5), 0u);
    EXPECT_EQ(get_block_raw(bush.id), kept);
    // The wall has an owner, yet destroying it through this call queues no row removal.
    EXPECT_TRUE(pending_block_row_removals().empty());
    EXPECT_FALSE(destroy_block_from_chunk(world_tile(-1, -1), 5));
}

// The owner is decisive first: with owner 2 the row is deleted whether or not the id carries the
// generated bit. Without an owner the bit decides, so a generated 5 gets a tombstone and a plain 5
// needs no row action.
TEST(BlockRows, LeavingMemoryDeletesOwnedRowsAndTombstonesGeneratedBlocks) {
    struct Case {
        u64 owner;
        u64 id;
        BlockRowAction action;
    } cases[] = {
        {2, 5, BlockRowAction::DELETE_ROW},
        {2, GENERATED_ID_BIT | 5, BlockRowAction::DELETE_ROW},
        {0, GENERATED_ID_BIT | 5, BlockRowAction::TOMBSTONE},
        {0, 5, BlockRowAction::NONE},
    };
    for (const Case& c : cases) {
        Tree tree;
        tree.owner_id = c.owner;
        tree.id = c.id;
        EXPECT_EQ(block_row_action(tree), c.action) << c.owner << " " << c.id;
    }
}

TEST_F(Tilemap_, ChunkGroupsAreFoundByIdAndByTile) {
    ChunkGroup& first = tilemap.groups[0];
    ChunkGroup& second = tilemap.groups[1];
    first.id = 1;
    second.id = 2;
    tilemap.active_groups = {&first, &second};
    EXPECT_EQ(get_chunk_group(chunk_group_id(2)), &second);
    EXPECT_EQ(get_chunk_group(chunk_group_id(3)), nullptr);

    Chunk* chunk = init_chunk(chunk_key(0, 0));
    EXPECT_EQ(get_chunk_group(world_tile(3, 3)), nullptr);  // no group yet
    // A chunk carries its group both as a pointer and as an id, so the two are set together to
    // agree.
    chunk->group = &second;
    chunk->chunk_group = second.id;
    EXPECT_EQ(get_chunk_group(world_tile(3, 3)), &second);
    // With chunk edges of 1024 units, (100, 1000) is still inside chunk (0, 0). Tile x = -1 below
    // belongs to chunk -1, which is not resident, so it has no group.
    EXPECT_EQ(get_chunk_group(world_pos(100.0f, 1000.0f)), &second);
    EXPECT_EQ(get_chunk_group(world_tile(-1, 3)), nullptr);

    // The registry stores the group's id, one per entity: the second call replaces group 1 with
    // group 2. A null group adds no entry.
    register_entity_in_group(7, &first);
    register_entity_in_group(7, &second);
    register_entity_in_group(8, nullptr);
    EXPECT_EQ(tilemap.entity_group_registry.at(7), 2u);
    EXPECT_EQ(tilemap.entity_group_registry.count(8), 0u);
}

TEST(IdCounters, TakeAndRaise) {
    // Each counter holds the next id to give out, so allocating returns the current value and then
    // moves on by one.
    next_entity_id.store(1);
    EXPECT_EQ(allocate_entity_id(), 1u);
    EXPECT_EQ(allocate_entity_id(), 2u);

    next_block_id.store(3);
    // Remembering an id raises the counter to one past it, here from 3 to 6, and never lowers it:
    // the later 2 changes nothing.
    remember_block_id(5);
    EXPECT_EQ(next_block_id.load(), 6u);
    // A generated block id is ignored. Otherwise the counter would jump past it and ordinary
    // blocks would get ids with the generated bit set.
    remember_block_id(GENERATED_ID_BIT | 100);
    EXPECT_EQ(next_block_id.load(), 6u);
    remember_block_id(2);
    EXPECT_EQ(allocate_block_id(), 6u);

    next_item_id.store(7);
    remember_item_id(2);
    EXPECT_EQ(next_item_id.load(), 7u);
    remember_item_id(GENERATED_ID_BIT | 1);  // items have no generated ids: any id raises it
    EXPECT_EQ(next_item_id.load(), (GENERATED_ID_BIT | 1) + 1);
    // The two allocations above left the entity counter at 3. Had this id counted, the counter
    // would now be UINT64_MAX.
    remember_entity_id(UINT64_MAX - 1);
    EXPECT_EQ(next_entity_id.load(), 3u);  // a generated id
    // The counters are global and outlive this test, which has no fixture to restore them, so they
    // are set to 1 for whatever runs next in the same process.
    next_entity_id.store(1);
    next_block_id.store(1);
    next_item_id.store(1);
}

}  // namespace
