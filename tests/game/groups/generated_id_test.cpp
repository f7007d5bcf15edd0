// Generated ids: the hash record against values computed here byte by byte, the generated bit,
// and the assignment rule for owned and world-owned blocks and entities.
#include <gtest/gtest.h>

#include <cstring>

#include "game/block/bed.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wall.h"
#include "game/block/wheat.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/generated_ids.h"
#include "game/id_counters.h"
#include "game/item/log.h"
#include "tests/game/groups/group_world.h"

namespace group_tests {
namespace {

// FNV-1a 64 over the 40 bytes laid out field by field; then 62 bits and bit 62.
u64 expected_id(u8 kind, s64 x, s64 y) {
    unsigned char bytes[40];
    std::memset(bytes, 0, sizeof bytes);
    s64 one = 1, seed = 1337;
    std::memcpy(bytes + 0, &one, 8);  // the test host is little-endian, like the record
    std::memcpy(bytes + 8, &seed, 8);
    bytes[16] = kind;
    std::memcpy(bytes + 24, &x, 8);
    std::memcpy(bytes + 32, &y, 8);
    u64 h = 14695981039346656037ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return (h & ((u64(1) << 62) - 1)) | (u64(1) << 62);
}

TEST(GeneratedIds, TheHashOfSeedKindAndTileMatchesAnIndependentComputation) {
    struct Case {
        Type kind;
        bool block;
        u8 index;
        s64 x, y;
    };
    const Case cases[] = {
        {type_of<Tree>(), true, 5, 0, 0},          {type_of<IronOre>(), true, 9, 0, 0},
        {type_of<Bed>(), true, 1, -1, -1},         {type_of<Wheat>(), true, 7, 123456789, -987654321},
        {type_of<Cow>(), false, 1, 3, 4},          {type_of<Pig>(), false, 3, 3, 4},
        {type_of<Brimlet>(), false, 2, -32, 31},   {type_of<Log>(), true, 0, 5, 5},  // not a block kind
        {type_of<Tree>(), false, 0, 5, 5},  // a block class given as an entity kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind.name()) + (c.block ? " block" : " entity"));
        u64 id = c.block ? u64(make_generated_block_id(c.kind, world_tile(c.x, c.y)))
                         : u64(make_generated_entity_id(c.kind, world_tile(c.x, c.y)));
        EXPECT_EQ(id, expected_id(c.index, c.x, c.y));
        EXPECT_NE(id & (u64(1) << 62), 0u);
        EXPECT_EQ(id & (u64(1) << 63), 0u);
    }
    // Kind and tile both enter: same tile, other kind; same kind, other tile.
    EXPECT_NE(make_generated_block_id(type_of<Tree>(), world_tile(0, 0)),
              make_generated_block_id(type_of<IronOre>(), world_tile(0, 0)));
    EXPECT_NE(make_generated_entity_id(type_of<Cow>(), world_tile(0, 0)),
              make_generated_entity_id(type_of<Pig>(), world_tile(0, 0)));
    EXPECT_NE(make_generated_entity_id(type_of<Cow>(), world_tile(1, 0)),
              make_generated_entity_id(type_of<Cow>(), world_tile(0, 1)));

    EXPECT_TRUE(is_generated_block_id(u64(1) << 62));
    EXPECT_FALSE(is_generated_block_id((u64(1) << 62) - 1));
    EXPECT_TRUE(is_generated_entity_id(u64(1) << 62));
    EXPECT_FALSE(is_generated_entity_id(7));
}

class GeneratedIdAssignment : public GroupWorld {};

TEST_F(GeneratedIdAssignment, OwnedObjectsUseTheCounterWorldObjectsTheirTile) {
    next_entity_id.store(5);
    Cow owned;
    owned.owner_id = 9;
    owned.id = 7;
    assign_generated_entity_id(owned);
    EXPECT_EQ(u64(owned.id), 7u);
    EXPECT_EQ(next_entity_id.load(), 8u);  // raised past the kept id

    Cow fresh;
    fresh.owner_id = 9;
    assign_generated_entity_id(fresh);
    EXPECT_EQ(u64(fresh.id), 8u);
    EXPECT_EQ(next_entity_id.load(), 9u);

    Cow carrying_generated;
    carrying_generated.owner_id = 9;
    carrying_generated.id = make_generated_entity_id(type_of<Cow>(), world_tile(1, 1));
    assign_generated_entity_id(carrying_generated);
    EXPECT_EQ(carrying_generated.id, make_generated_entity_id(type_of<Cow>(), world_tile(1, 1)));
    EXPECT_EQ(next_entity_id.load(), 9u);

    // A world-owned cow at (-0.5, 40.0) stands on tile (-1, 1), whatever id it had.
    Cow wild;
    wild.id = 3;
    wild.p = world_pos(-0.5f, 40.0f);
    assign_generated_entity_id(wild);
    EXPECT_EQ(u64(wild.id), expected_id(1, -1, 1));
    EXPECT_EQ(next_entity_id.load(), 9u);

    // A world-owned block's counter id is replaced by its generated id.
    Tree tree;
    tree.id = 42;
    tree.pos = world_tile(10, -3);
    assign_generated_block_id(tree);
    EXPECT_EQ(u64(tree.id), expected_id(5, 10, -3));
    Wall wall;
    wall.owner_id = 2;
    next_block_id.store(30);
    assign_generated_block_id(wall);
    EXPECT_EQ(u64(wall.id), 30u);
}

TEST_F(GeneratedIdAssignment, AStorageIsAssignedKindByKindSkippingDestroyedRecords) {
    EntityStorage storage;
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, tile_middle(2, 2)));
    ASSERT_TRUE(add_generated_entity_to_storage<Pig>(&storage, tile_middle(2, 2)));
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, tile_middle(3, 2)));
    Brimlet unit;
    unit.owner_id = 4;
    entity_storage_add(storage, unit);
    Cow* gone = entity_storage_add(storage, Cow{});
    mark_destroyed(*gone);
    next_entity_id.store(20);

    assign_generated_entity_ids(&storage);
    assign_generated_entity_ids(nullptr);

    std::vector<u64> cows;
    storage_array<Cow>(storage).for_each([&](Cow& cow) { cows.push_back(cow.id); });
    EXPECT_EQ(cows, (std::vector<u64>{expected_id(1, 2, 2), expected_id(1, 3, 2), 0}));
    EXPECT_EQ(u64(storage_array<Pig>(storage).find_first([](const Pig&) { return true; })->id), expected_id(3, 2, 2));
    EXPECT_EQ(u64(storage_array<Brimlet>(storage).find_first([](const Brimlet&) { return true; })->id), 20u);
    EXPECT_EQ(storage.count, 5);
}

}  // namespace
}  // namespace group_tests
