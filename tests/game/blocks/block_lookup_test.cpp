// Finding blocks by kind: all six lookups of every kind, the chunk a tile chooses (negative tiles
// round down), DESTROYED blocks seen only by the raw forms, lookups that look at one kind only,
// and ids whose chunk is gone.
#include <gtest/gtest.h>

#include "game/block/bed.h"
#include "game/block/bush.h"
#include "game/block/door.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "tests/game/blocks/block_world.h"

namespace {

using block_tests::BlockWorld;

class BlockLookup : public BlockWorld {};

// One kind's six lookups as plain pointers to Block, so that a table can hold all nine kinds.
struct KindLookups {
    const char* name;
    Block* (*stored)(Chunk*, block_id, world_tile);  // adds a record of the kind
    Block* (*from_chunk_raw)(world_tile, block_id);
    Block* (*from_pos_raw)(world_tile);
    Block* (*globally_raw)(block_id);
    Block* (*from_chunk)(world_tile, block_id);
    Block* (*from_pos)(world_tile);
    Block* (*globally)(block_id);
};

template <class K>
Block* store(Chunk* chunk, block_id id, world_tile tile) {
    K record;
    record.id = id;
    record.pos = tile;
    K* stored = block_storage_add<K>(chunk->blocks, record);
    register_block_in_chunk(id, chunk);
    return stored;
}

#define KIND_LOOKUPS_(C, E, l)                                                               \
    KindLookups{#C,                                                                          \
                store<C>,                                                                    \
                [](world_tile t, block_id i) -> Block* { return get_##l##_from_chunk_raw(t, i); }, \
                [](world_tile t) -> Block* { return get_##l##_from_pos_raw(t); },            \
                [](block_id i) -> Block* { return get_##l##_globally_raw(i); },              \
                [](world_tile t, block_id i) -> Block* { return get_##l##_from_chunk(t, i); }, \
                [](world_tile t) -> Block* { return get_##l##_from_pos(t); },                \
                [](block_id i) -> Block* { return get_##l##_globally(i); }},
const KindLookups all_kinds[] = {BLOCK_KINDS(KIND_LOOKUPS_)};
#undef KIND_LOOKUPS_

TEST_F(BlockLookup, EveryKindFindsItsOwnBlocksLiveAndDestroyed) {
    ASSERT_EQ(std::size(all_kinds), 9u);
    for (size_t k = 0; k < std::size(all_kinds); ++k) {
        const KindLookups& kind = all_kinds[k];
        const KindLookups& other = all_kinds[(k + 1) % std::size(all_kinds)];
        SCOPED_TRACE(kind.name);
        block_id id = 100 + k;
        world_tile tile(-1 - s64(k), -1);  // in chunk (-1, -1)
        Block* block = kind.stored(cmm, id, tile);

        // Any tile of the block's chunk finds it by id; a tile of another chunk does not.
        EXPECT_EQ(kind.from_chunk_raw(world_tile(-32, -32), id), block);
        EXPECT_EQ(kind.from_chunk(world_tile(-32, -32), id), block);
        EXPECT_EQ(kind.from_chunk_raw(world_tile(0, 0), id), nullptr);
        EXPECT_EQ(kind.from_pos_raw(tile), block);
        EXPECT_EQ(kind.from_pos(tile), block);
        EXPECT_EQ(kind.from_pos(world_tile(-1 - s64(k), -2)), nullptr);
        EXPECT_EQ(kind.globally_raw(id), block);
        EXPECT_EQ(kind.globally(id), block);
        // The lookups of another kind search only their own array.
        EXPECT_EQ(other.from_pos_raw(tile), nullptr);
        EXPECT_EQ(other.globally_raw(id), nullptr);
        EXPECT_EQ(other.from_chunk_raw(tile, id), nullptr);

        block->state |= BLOCK_STATE::DESTROYED;
        EXPECT_EQ(kind.from_chunk_raw(tile, id), block);
        EXPECT_EQ(kind.from_pos_raw(tile), block);
        EXPECT_EQ(kind.globally_raw(id), block);
        EXPECT_EQ(kind.from_chunk(tile, id), nullptr);
        EXPECT_EQ(kind.from_pos(tile), nullptr);
        EXPECT_EQ(kind.globally(id), nullptr);
        EXPECT_EQ(find_block_in_storage_by_pos(cmm->blocks, tile), block);
        EXPECT_EQ(get_block_from_pos_raw(tile), block);
        EXPECT_EQ(get_block_from_pos(tile), nullptr);
    }
}

TEST_F(BlockLookup, APlainLookupDoesNotLookPastADestroyedBlock) {
    // Two trees on one tile cannot be placed, but storage allows it; the plain form stops at the
    // first, destroyed one.
    Tree* first = static_cast<Tree*>(store<Tree>(c00, 1, world_tile(2, 2)));
    store<Tree>(c00, 2, world_tile(2, 2));
    first->state |= BLOCK_STATE::DESTROYED;
    EXPECT_EQ(get_tree_from_pos_raw(world_tile(2, 2)), first);
    EXPECT_EQ(get_tree_from_pos(world_tile(2, 2)), nullptr);

    // The per-kind search and the storage-wide search.
    Door* door = static_cast<Door*>(store<Door>(c00, 3, world_tile(5, 5)));
    EXPECT_EQ(get_bed_from_pos(world_tile(5, 5)), nullptr);
    EXPECT_EQ(find_block_in_storage_by_pos(c00->blocks, world_tile(5, 5)), door);
    EXPECT_EQ(find_block_in_storage_by_pos(storage_array<Door>(c00->blocks), world_tile(5, 5)), door);
    EXPECT_EQ(find_block_in_storage_by_pos(storage_array<Bed>(c00->blocks), world_tile(5, 5)), nullptr);
}

TEST_F(BlockLookup, IdsWithoutAResidentChunkFindNothing) {
    Chunk* far = add_chunk(chunk_key(9, 9), nullptr);
    store<Wall>(far, 42, world_tile(300, 300));
    ASSERT_NE(get_wall_globally(42), nullptr);
    ASSERT_TRUE(remove_chunk(chunk_key(9, 9)));
    ASSERT_EQ(tilemap.block_locations.count(42), 1u);  // the entry stays behind
    EXPECT_EQ(get_wall_globally(42), nullptr);
    EXPECT_EQ(get_wall_globally_raw(42), nullptr);
    EXPECT_EQ(get_wall_from_chunk_raw(world_tile(300, 300), 42), nullptr);

    // Id 0 never enters the location table, even when a stored block carries it.
    store<Workshop>(c00, 0, world_tile(1, 1));
    EXPECT_EQ(get_workshop_globally_raw(0), nullptr);
    EXPECT_EQ(get_workshop_globally_raw(12345), nullptr);
}

}  // namespace
