// Cows and pigs: eating, the think time, wander decisions that stay put, a wander whose path
// search fails, a whole walk along a found path, the waypoint rule, and the dirty test.
#include <gtest/gtest.h>

#include <cmath>

#include "game/chunk_group.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "tests/game/groups/group_world.h"

namespace group_tests {
namespace {

constexpr f32 STEP = 1.0f / 240.0f;

class Animals : public GroupWorld {
protected:
    void SetUp() override {
        GroupWorld::SetUp();
        random_seed(1);
    }

    // Runs steps until `done` or the limit; the number of steps run.
    template <class A, class Done>
    static int step_until(A& animal, int limit, Done done) {
        for (int i = 1; i <= limit; ++i) {
            update(animal, STEP);
            if (done(animal)) return i;
        }
        return -1;
    }
};

TEST_F(Animals, TheEatingTimerRunsOutAtStep1201AndIsRefilled) {
    add_chunk_to(group(1), chunk_key(0, 0));
    Cow* cow = place<Cow>(group(1), 1, tile_middle(3, 3));
    Pig* pig = place<Pig>(group(1), 2, tile_middle(4, 3));
    cow->state = COW_STATE::EATING;
    pig->state = PIG_STATE::EATING;
    for (int step = 1; step <= 1200; ++step) update_chunk_group(group(1), STEP);
    EXPECT_EQ(cow->state, COW_STATE::EATING);
    EXPECT_GT(cow->eatingtimer, 0.0f);
    update_chunk_group(group(1), STEP);
    EXPECT_EQ(cow->state, COW_STATE::IDLE);
    EXPECT_EQ(cow->eatingtimer, 5.0f);
    EXPECT_EQ(pig->state, PIG_STATE::IDLE);
    EXPECT_EQ(pig->eatingtimer, 5.0f);
    EXPECT_TRUE(cow->dirty);  // the timer is sent to clients

    // Half speed: twice as long.
    Cow slow;
    slow.state = COW_STATE::EATING;
    slow.eatingspeed = 0.5f;
    EXPECT_EQ(step_until(slow, 5000, [](const Cow& c) { return c.state == COW_STATE::IDLE; }), 2401);
}

TEST_F(Animals, DestroyedAnimalsAreNotStepped) {
    add_chunk_to(group(1), chunk_key(0, 0));
    Cow* gone = place<Cow>(group(1), 1, tile_middle(3, 3));
    gone->state = COW_STATE::EATING;
    mark_destroyed(*gone);
    for (int step = 0; step < 10; ++step) update_chunk_group(group(1), STEP);
    EXPECT_EQ(gone->eatingtimer, 5.0f);
}

TEST_F(Animals, AFreshAnimalOnlyDrawsItsThinkTimeAndStaysClean) {
    add_chunk_to(group(1), chunk_key(0, 0));
    Cow cow;
    cow.p = tile_middle(5, 5);
    update(cow, STEP);
    EXPECT_EQ(cow.state, COW_STATE::IDLE);
    EXPECT_GE(cow.wander_think_timer, 1.0f);
    EXPECT_LE(cow.wander_think_timer, 3.0f);
    EXPECT_FALSE(cow.dirty);  // the think timer is not sent
    f32 drawn = cow.wander_think_timer;
    update(cow, STEP);
    EXPECT_EQ(cow.wander_think_timer, drawn - STEP);
    EXPECT_FALSE(cow.dirty);
}

TEST_F(Animals, ATargetOnTheOwnTileOrOnWaterLeavesTheAnimalIdle) {
    // Water everywhere but the animal's own tile.
    Chunk* lake = add_chunk_to(group(1), chunk_key(0, 0), TILE_TYPE::WATER);
    lake->tiles[16 + 32 * 16] = TILE_TYPE::GRASS;
    Pig pig;
    pig.p = tile_middle(16, 16);
    for (int decision = 0; decision < 50; ++decision) {
        pig.wander_think_timer = STEP / 2;
        update(pig, STEP);
        ASSERT_EQ(pig.state, PIG_STATE::IDLE) << decision;
        EXPECT_GE(pig.wander_think_timer, 1.0f);
        EXPECT_LE(pig.wander_think_timer, 3.0f);
    }
    EXPECT_EQ(pig.p, tile_middle(16, 16));
    EXPECT_TRUE(pig.path.empty());
    EXPECT_FALSE(pig.dirty);
}

TEST_F(Animals, AWanderWhosePathSearchFailsStopsOnTheSpotAndEats) {
    // The own chunk is water but for the own tile at its east edge; the chunk east of it is all
    // grass, so a traversable target lies there, where the in-chunk search cannot go.
    Chunk* lake = add_chunk_to(group(1), chunk_key(0, 0), TILE_TYPE::WATER);
    lake->tiles[31 + 32 * 16] = TILE_TYPE::GRASS;
    add_chunk_to(group(1), chunk_key(1, 0));
    Cow cow;
    cow.p = tile_middle(31, 16);
    cow.v = vec2{3.0f, -2.0f};
    ASSERT_EQ(cow.target_p, world_pos(0, 0));  // where the old rule would have walked it

    int decisions = 0;
    while (cow.state == COW_STATE::IDLE && decisions < 200) {
        cow.wander_think_timer = STEP / 2;
        update(cow, STEP);
        ++decisions;
    }
    ASSERT_EQ(cow.state, COW_STATE::WALKING) << "no target east of the edge in " << decisions << " draws";
    EXPECT_TRUE(cow.path.empty());
    EXPECT_EQ(cow.target_p, tile_middle(31, 16));

    update(cow, STEP);
    EXPECT_EQ(cow.state, COW_STATE::EATING);
    EXPECT_EQ(cow.p, tile_middle(31, 16));
    EXPECT_EQ(cow.v, vec2(0, 0));
    EXPECT_EQ(cow.a, vec2(0, 0));
    EXPECT_TRUE(cow.dirty);
}

TEST_F(Animals, AFoundPathIsWalkedWaypointByWaypointToItsGoal) {
    add_chunk_to(group(1), chunk_key(0, 0));
    Cow cow;
    cow.p = tile_middle(16, 16);
    world_tile own = world_to_tile(cow.p, 0);
    while (cow.state == COW_STATE::IDLE) {
        cow.wander_think_timer = STEP / 2;
        update(cow, STEP);
    }
    ASSERT_EQ(cow.state, COW_STATE::WALKING);
    ASSERT_FALSE(cow.path.empty());
    world_tile goal = cow.path.front();
    world_tile next = cow.path.back();
    EXPECT_FALSE(next == own);  // the own tile was taken off
    EXPECT_LE(std::abs(next.x - own.x), 1);
    EXPECT_LE(std::abs(next.y - own.y), 1);
    EXPECT_LE(std::abs(goal.x - own.x), 10);
    EXPECT_LE(std::abs(goal.y - own.y), 10);

    update(cow, STEP);
    EXPECT_EQ(cow.target_p, world_pos(f32(next.x * 32), f32(next.y * 32)));  // the corner, no half tile
    EXPECT_TRUE(cow.dirty);

    int steps = step_until(cow, 240 * 60, [](const Cow& c) { return c.state != COW_STATE::WALKING; });
    ASSERT_GT(steps, 0) << "still walking at " << cow.p.x << "," << cow.p.y;
    EXPECT_EQ(cow.state, COW_STATE::EATING);
    EXPECT_TRUE(cow.path.empty());
    EXPECT_LT(distance(cow.p, world_pos(f32(goal.x * 32), f32(goal.y * 32))), 0.2f);
    EXPECT_EQ(cow.target_p, cow.p);
    EXPECT_EQ(cow.v, vec2(0, 0));
}

TEST_F(Animals, AReachedWaypointIsDroppedAndTheAccelerationDamped) {
    Pig pig;
    pig.state = PIG_STATE::WALKING;
    pig.path = {world_tile(9, 9), world_tile(3, 4)};
    pig.p = world_pos(96.1f, 128.0f);  // 0.1 from the corner of tile (3, 4)
    pig.v = vec2{5.0f, 6.0f};
    pig.a = vec2{40.0f, 80.0f};
    update(pig, STEP);
    EXPECT_EQ(pig.path, std::vector<world_tile>{world_tile(9, 9)});
    EXPECT_EQ(pig.a, vec2(1.0f, 2.0f));
    EXPECT_EQ(pig.v, vec2(5.0f, 6.0f));
    EXPECT_EQ(pig.p, world_pos(96.1f, 128.0f));
    EXPECT_EQ(pig.target_p, world_pos(96.0f, 128.0f));

    // Steering towards the next one: a = 1000 dir - 15 v, then v and p follow.
    update(pig, STEP);
    vec2 dir = brimlets_normalize(world_pos(288.0f, 288.0f) - world_pos(96.1f, 128.0f), 0.0f, vec2{0, 0});
    vec2 a = dir * 1000.0f - vec2{5.0f, 6.0f} * 15.0f;
    vec2 v = vec2{5.0f, 6.0f} + a * STEP;
    EXPECT_EQ(pig.a, a);
    EXPECT_EQ(pig.v, v);
    EXPECT_EQ(pig.p, world_pos(96.1f, 128.0f) + v * STEP);
}

TEST_F(Animals, OnlyMembersThatClientsSeeMakeAnAnimalDirty) {
    Cow before;
    before.p = world_pos(10.0f, 10.0f);
    Cow after = before;
    EXPECT_FALSE(replicated_entity_state_changed(before, after));
    after.wander_think_timer = 2.0f;
    after.path = {world_tile(1, 1)};
    after.dirty = true;
    EXPECT_FALSE(replicated_entity_state_changed(before, after));
    after.p.x = 10.5f;
    EXPECT_TRUE(replicated_entity_state_changed(before, after));
    Cow nan_timer = before;
    nan_timer.eatingtimer = NAN;
    EXPECT_TRUE(replicated_entity_state_changed(nan_timer, nan_timer));
    Pig pig_before, pig_after;
    pig_after.state = PIG_STATE::WALKING;
    EXPECT_TRUE(replicated_entity_state_changed(pig_before, pig_after));

    // A walk with no waypoint left that only moves the animal: p alone makes it dirty.
    Cow coasting;
    coasting.state = COW_STATE::WALKING;
    coasting.p = world_pos(100.0f, 100.0f);
    coasting.target_p = world_pos(200.0f, 100.0f);
    coasting.v = vec2{24.0f, 0.0f};
    update(coasting, STEP);
    EXPECT_TRUE(coasting.dirty);
    EXPECT_EQ(coasting.v, vec2(24.0f * (100.0f * STEP), 0.0f));
    EXPECT_EQ(coasting.p, world_pos(100.0f + coasting.v.x * STEP, 100.0f));

    // A NONE animal does nothing at all.
    Cow inert;
    inert.state = COW_STATE::NONE;
    inert.v = vec2{1.0f, 1.0f};
    update(inert, STEP);
    EXPECT_EQ(inert.p, world_pos(0, 0));
    EXPECT_FALSE(inert.dirty);
}

TEST_F(Animals, InitSetsTheKindsHealthAndLeavesTheRest) {
    Cow cow;
    cow.eatingtimer = 2.0f;
    cow.dirty = true;
    init(cow, 12, 3, world_pos(1.0f, 2.0f));
    EXPECT_EQ(u64(cow.id), 12u);
    EXPECT_EQ(u64(cow.owner_id), 3u);
    EXPECT_EQ(cow.health, 100);
    EXPECT_EQ(cow.lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_FALSE(cow.dirty);
    EXPECT_EQ(cow.eatingtimer, 2.0f);
    Pig pig;
    init(pig, 13, 0, world_pos(1.0f, 2.0f));
    EXPECT_EQ(pig.health, 80);
}

}  // namespace
}  // namespace group_tests
