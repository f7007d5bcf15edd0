// The hunt: strikes once a second in range, the kill and its meat, the chase that plans against
// the animal's tile, and the animals the hunt gives up on.
#include <mutex>
#include <vector>

#include "engine/format.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/raw_meat.h"
#include "game/outbox.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

using Result = BehaviourReturnType;

class Hunting : public BehaviourWorld {
protected:
    void SetUp() override {
        BehaviourWorld::SetUp();
        hunter = place_unit(10, {5, 5});
        attack = new_behaviour_node(NodeKind::AttackNode);
    }
    void TearDown() override {
        destroy_behaviour(attack);
        BehaviourWorld::TearDown();
    }

    // A world animal of the kind at the position, stored in group 1 whatever chunk it stands in.
    template <class K>
    K* animal(u64 id, world_pos p, s32 health = 30, player_id owner = 0) {
        K record;
        record.id = id;
        record.owner_id = owner;
        record.p = p;
        record.health = health;
        record.lifecycle_state = ENTITY_STATE::NONE;
        K* stored = entity_storage_add(first->entities, record);
        register_entity_in_group(id, first);
        return stored;
    }
    HuntTask* hunt(entity_id target) {
        HuntTask record;
        record.target = target;
        HuntTask* task = queue_root(hunter_tile(), record);
        assign(task, hunter);
        return task;
    }
    world_tile hunter_tile() const { return world_to_tile(hunter->p, 0); }
    Result tick() { return update_node(*hunter, *attack, STEP); }
    AttackNodeData& data() { return attack_data(*attack); }

    // The live world stacks on the tile.
    std::vector<ItemStack> stacks_at(world_tile tile) {
        std::lock_guard lock(item_pools_mutex);
        std::vector<ItemStack> out;
        for (const ItemSlot& slot : get_chunk_group(tile)->world_item_slots.slots)
            if (slot.pos == tile)
                if (const ItemStack* stack = get_item(slot.stack_id)) out.push_back(*stack);
        return out;
    }

    Brimlet* hunter = nullptr;
    BehaviourNode* attack = nullptr;
};

// 40 units east of the hunter's centre: exactly at the edge of the range.
world_pos at_range(const Brimlet* unit) { return world_pos(unit->p.x + 40.0f, unit->p.y); }

TEST_F(Hunting, ThirtyHealthDiesOnThe481stTickInRangeAndLeavesMeatForTheOwner) {
    struct Case {
        const char* name;
        bool cow;
        s64 meat;
    };
    for (const Case& c : {Case{"cow", true, 3}, Case{"pig", false, 2}}) {
        SCOPED_TRACE(c.name);
        const u64 id = c.cow ? 100 : 101;
        Entity* prey = c.cow ? static_cast<Entity*>(animal<Cow>(id, at_range(hunter)))
                             : static_cast<Entity*>(animal<Pig>(id, at_range(hunter)));
        const world_tile prey_tile = world_to_tile(prey->p, 0);
        hunt(id);
        destroy_behaviour(attack);
        attack = new_behaviour_node(NodeKind::AttackNode);
        const world_pos stands = hunter->p;

        s64 ticks = 0;
        Result result = Result::RUNNING;
        std::vector<s64> strikes;
        s32 health = prey->health;
        while (result == Result::RUNNING && ticks < 1000) {
            result = tick();
            ++ticks;
            if (prey->health != health) strikes.push_back(ticks);
            health = prey->health;
        }
        EXPECT_EQ(result, Result::SUCCESS);
        EXPECT_EQ(ticks, 481);
        EXPECT_EQ(strikes, (std::vector<s64>{241, 481}));
        EXPECT_EQ(prey->health, 0);
        EXPECT_TRUE(has_flag(prey->lifecycle_state, ENTITY_STATE::DESTROYED));
        EXPECT_TRUE(prey->dirty);
        EXPECT_TRUE(prey->persist_dirty);
        EXPECT_EQ(get_entity(id), nullptr);
        EXPECT_EQ(hunter->p, stands);  // struck from where it stood, never chased

        std::vector<ItemStack> meat = stacks_at(prey_tile);
        ASSERT_EQ(meat.size(), 1u);
        EXPECT_EQ(meat[0].item_type, type_of<RawMeat>());
        EXPECT_EQ(meat[0].count, c.meat);
        EXPECT_EQ(meat[0].owner_id, 1);
        {
            std::lock_guard lock(dirty_queue_mutex);
            EXPECT_NE(std::find(dirty_entity_ids.begin(), dirty_entity_ids.end(), entity_id(id)),
                      dirty_entity_ids.end());
        }
        // The meat goes before the next case's kill lands on the same tile.
        std::lock_guard lock(item_pools_mutex);
        ASSERT_TRUE(remove_item_from_owner(meat[0].id));
    }
}

TEST_F(Hunting, InRangeTheUnitStandsAndTheTimerKeepsTheExcessOverEachStrike) {
    Cow* cow = animal<Cow>(100, at_range(hunter), 100);
    hunt(100);
    hunter->v = vec2{3, 4};
    hunter->a = vec2{5, 6};
    EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_EQ(hunter->v, (vec2{0, 0}));
    EXPECT_EQ(hunter->a, (vec2{0, 0}));
    for (int i = 1; i < 241; ++i) EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_EQ(cow->health, 75);
    f32 timer = 0;
    for (int i = 0; i < 241; ++i) timer += STEP;
    EXPECT_EQ(data().attack_timer, timer - 1.0f);
}

TEST_F(Hunting, LeavingTheRangeStartsTheSecondOver) {
    Cow* cow = animal<Cow>(100, at_range(hunter), 100);
    hunt(100);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(tick(), Result::RUNNING);
    EXPECT_GT(data().attack_timer, 0.8f);

    // A hair beyond the range: the unit chases, and the time in range is forgotten.
    cow->p.x = hunter->p.x + 40.01f;
    EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_EQ(data().attack_timer, 0.0f);
    EXPECT_GT(hunter->p.x, tile_centre({5, 5}).x);
    EXPECT_TRUE(hunter->dirty);

    s64 ticks = 0;
    while (cow->health == 100 && ticks < 1000) {
        ASSERT_EQ(tick(), Result::RUNNING);
        ++ticks;
    }
    EXPECT_EQ(ticks, 241);  // back in range on the next tick, then a full second
}

TEST_F(Hunting, TheChasePlansAgainWhenTheAnimalChangesTileAndEveryHalfSecond) {
    Cow* cow = animal<Cow>(100, tile_centre({15, 5}));
    hunt(100);
    EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_TRUE(data().hascalculatedpath);
    EXPECT_EQ(data().last_target_tile, world_tile(15, 5));
    EXPECT_EQ(data().repath_timer, 0.5f);
    ASSERT_FALSE(hunter->path.empty());
    EXPECT_EQ(hunter->path.front(), world_tile(15, 5));  // the path ends on the animal's tile
    EXPECT_NE(hunter->path.back(), world_tile(5, 5));    // and no longer holds the start
    EXPECT_EQ(hunter->target_p, tile_centre(hunter->path.back()));

    // On one tile: a new plan once the half second has run out.
    s64 ticks = 0;
    do {
        ASSERT_EQ(tick(), Result::RUNNING);
        ++ticks;
    } while (data().repath_timer != 0.5f && ticks < 1000);
    EXPECT_EQ(ticks, 121);

    // To another tile: a new plan on the very next tick.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(tick(), Result::RUNNING);
    ASSERT_LT(data().repath_timer, 0.5f);
    cow->p = tile_centre({15, 7});
    EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_EQ(data().repath_timer, 0.5f);
    EXPECT_EQ(data().last_target_tile, world_tile(15, 7));
    EXPECT_EQ(hunter->path.front(), world_tile(15, 7));
}

TEST_F(Hunting, OnTheAnimalsOwnTileTheUnitSteersStraightAtIt) {
    hunter->p = world_pos(160.5f, 160.5f);  // corner of tile (5, 5)
    Cow* cow = animal<Cow>(100, world_pos(191.5f, 191.5f));  // far corner of the same tile, 43.8 away
    hunt(100);
    hunter->path = {world_tile(9, 9)};
    EXPECT_EQ(tick(), Result::RUNNING);
    EXPECT_TRUE(hunter->path.empty());
    EXPECT_EQ(hunter->target_p, cow->p);
    EXPECT_GT(hunter->p.x, 160.5f);
    EXPECT_EQ(hunter->p.x - 160.5f, hunter->p.y - 160.5f);  // along the diagonal
}

TEST_F(Hunting, TheHuntGivesUpOnAnimalsItMayNotOrCannotReach) {
    // Water all round tile (20, 20): reachable by no path, though its own tile is grass.
    for (s64 dx = -1; dx <= 1; ++dx)
        for (s64 dy = -1; dy <= 1; ++dy)
            if (dx != 0 || dy != 0) west->tiles[(20 + dx) + CHUNK_TILES * (20 + dy)] = TILE_TYPE::WATER;
    west->tiles[25 + CHUNK_TILES * 25] = TILE_TYPE::WATER;

    struct Case {
        const char* name;
        void (*arrange)(Hunting&, Cow*);
        bool logs_no_path;
    };
    const Case cases[] = {
        {"destroyed", [](Hunting&, Cow* cow) { cow->lifecycle_state |= ENTITY_STATE::DESTROYED; }, false},
        {"dead", [](Hunting&, Cow* cow) { cow->health = 0; }, false},
        {"taken by a player", [](Hunting&, Cow* cow) { cow->owner_id = 2; }, false},
        {"on water", [](Hunting&, Cow* cow) { cow->p = tile_centre({25, 25}); }, false},
        {"walled in by water", [](Hunting&, Cow* cow) { cow->p = tile_centre({20, 20}); }, true},
    };
    u64 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cow* cow = animal<Cow>(id, tile_centre({12, 12}));
        HuntTask* task = hunt(id);
        destroy_behaviour(attack);
        attack = new_behaviour_node(NodeKind::AttackNode);
        c.arrange(*this, cow);
        LogCapture log;
        EXPECT_EQ(tick(), Result::FAILURE);
        std::vector<std::string> expected;
        if (c.logs_no_path)
            expected.push_back(format("hunt path failed: brimlet=10 task=% target=% start=% end=%", task->id, id,
                                      world_tile(5, 5), world_tile(20, 20)));
        // The path finder's own reasons are its business; the hunt's line is exact.
        std::vector<std::string> hunt_lines;
        for (const std::string& text : log.warnings())
            if (text.starts_with("hunt")) hunt_lines.push_back(text);
        EXPECT_EQ(hunt_lines, expected);
        EXPECT_EQ(hunter->p, tile_centre({5, 5}));
        ++id;
    }

    // Not an animal at all, or no hunt.
    Brimlet* other = place_unit(11, {6, 6}, 0);  // a world-owned unit, so only its kind is wrong
    hunt(other->id);
    EXPECT_EQ(tick(), Result::FAILURE);
    WoodCutTask* cut = queue_root<WoodCutTask>({7, 7});
    hunter->taskid = cut->id;
    EXPECT_EQ(tick(), Result::FAILURE);
}

TEST_F(Hunting, AKillWhoseMeatHasNowhereToLieStillSucceeds) {
    // The cow stands west of every loaded chunk, within reach of a hunter at the world's edge.
    hunter->p = tile_centre({0, 0});
    Cow* cow = animal<Cow>(100, world_pos(hunter->p.x - 30.0f, hunter->p.y), 25);
    hunt(100);
    LogCapture log;
    s64 ticks = 0;
    Result result = Result::RUNNING;
    while (result == Result::RUNNING && ticks < 1000) {
        result = tick();
        ++ticks;
    }
    EXPECT_EQ(result, Result::SUCCESS);
    EXPECT_EQ(ticks, 241);
    EXPECT_TRUE(has_flag(cow->lifecycle_state, ENTITY_STATE::DESTROYED));
    EXPECT_EQ(log.errors(), std::vector<std::string>{format("hunt.loot failed target=100 type=Cow count=3 error=%",
                                                            ItemSpawnError::MISSING_CHUNK_GROUP)});
}

}  // namespace
}  // namespace behaviour_tests
