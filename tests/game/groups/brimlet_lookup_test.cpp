#include <gtest/gtest.h>

#include "game/entity/brimlet.h"
#include "tests/game/groups/group_world.h"

namespace group_tests {
namespace {

using BrimletLookup = GroupWorld;

TEST_F(BrimletLookup, TheNearestUnitOfTheTilesGroupWinsAndTheFirstOfEquallyNearOnes) {
    ChunkGroup& home = group(1);
    ChunkGroup& other = group(2);
    add_chunk_to(home, {0, 0});
    add_chunk_to(other, {1, 0});
    make_ready_chunk({2, 0});  // no group

    // Distances to the corner of tile (10, 10), which is (320, 320): the two 100 away tie.
    place<Brimlet>(home, 1, world_pos(320, 520), 7);
    Brimlet* first_near = place<Brimlet>(home, 2, world_pos(420, 320), 8);  // another owner counts
    place<Brimlet>(home, 3, world_pos(320, 420), 7);
    Brimlet* dead = place<Brimlet>(home, 4, world_pos(320, 330), 7);
    mark_destroyed(*dead);
    place<Brimlet>(other, 5, world_pos(330, 320), 7);  // nearer, but in another group
    place<Cow>(home, 6, world_pos(320, 321));          // not a worker unit

    // A destroyed unit is still a unit of the group's storage.
    EXPECT_EQ(get_closest_brimlet({10, 10}), dead);
    Entity& removed = *dead;
    removed.p = world_pos(0, 1000);
    EXPECT_EQ(get_closest_brimlet({10, 10}), first_near);

    EXPECT_EQ(get_closest_brimlet({40, 3})->id, entity_id(5));  // the other group's tile
    EXPECT_EQ(get_closest_brimlet({70, 3}), nullptr);           // a chunk without a group
    EXPECT_EQ(get_closest_brimlet({500, 500}), nullptr);        // no chunk
    storage_array<Brimlet>(group(2).entities).reset();
    group(2).entities.count = 0;
    EXPECT_EQ(get_closest_brimlet({40, 3}), nullptr);  // a group without units
}

}  // namespace
}  // namespace group_tests
