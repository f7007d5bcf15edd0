// The behaviour fixture itself: the two groups, the players and a placed unit.
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

using Fixture = BehaviourWorld;

TEST_F(Fixture, TwoGroupsSideBySideAndAUnitAtATileCentre) {
    Brimlet* unit = place_unit(10, {33, 2});
    EXPECT_EQ(get_brimlet(10), unit);
    EXPECT_EQ(get_chunk_group(world_tile(33, 2)), second);
    EXPECT_EQ(unit->p.x, 33 * 32 + 16.0f);
    ASSERT_NE(manager, nullptr);
    step(*second, 3);  // a unit without a task stays where it is
    EXPECT_EQ(unit->p.x, 33 * 32 + 16.0f);
}

}  // namespace
}  // namespace behaviour_tests
