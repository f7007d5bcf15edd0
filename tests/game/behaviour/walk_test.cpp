// Walks: where a leg leads for each task kind, the failures of planning, and the motion along a
// path, step by step.
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

// These tests tick walk nodes that hang under no unit, so the test itself has to free them. The
// deleter does so at the end of the scope, even when a failed ASSERT returns early.
struct TreeDeleter {
    void operator()(BehaviourNode* node) const { destroy_behaviour(node); }
};
using Node = std::unique_ptr<BehaviourNode, TreeDeleter>;

Node new_walk() { return Node(new_behaviour_node(NodeKind::WalkNode)); }
// The flag lives in the node, not in the unit. A planned node follows its path instead of choosing
// a new one, which is why the tests take a new node for each leg.
bool planned(BehaviourNode& walk) { return walk_data(walk).hascalculatedpath; }

// Comparing bits is stricter than comparing values: 0.0 and -0.0 are equal as floats but differ
// here, and two NaNs with the same bits match.
u32 bits_of(f32 value) { return std::bit_cast<u32>(value); }
void expect_same_bits(vec2 actual, vec2 expected) {
    EXPECT_EQ(bits_of(actual.x), bits_of(expected.x)) << actual.x << " vs " << expected.x;
    EXPECT_EQ(bits_of(actual.y), bits_of(expected.y)) << actual.y << " vs " << expected.y;
}

class Walks : public BehaviourWorld {
protected:
    // A unit at the tile's centre holding a new root task of the kind at `location`.
    template <class K>
    K* unit_with_task(u64 unit_id, world_tile at, world_tile location, K record = K{}) {
        // The member always refers to the unit placed last, so a test that calls this twice goes
        // on with the second unit.
        unit = place_unit(unit_id, at);
        K* task = nullptr;
        // Decided at compile time for each kind. The two child kinds are stored under a fresh
        // parent at the same location; the others become roots directly.
        if constexpr (std::is_same_v<K, BuildsiteHaulTask> || std::is_same_v<K, CraftHaulTask>) {
            // Site and workshop hauls exist only as children of their build or craft.
            using Parent = std::conditional_t<std::is_same_v<K, BuildsiteHaulTask>, BuildTask, CraftTask>;
            Parent* parent = queue_root<Parent>(location);
            if (!parent) return nullptr;
            init_task(record, 1, parent->id);
            record.location = location;
            task = task_add_child(*manager, parent->id, record);
        } else {
            task = queue_root<K>(location, record);
        }
        EXPECT_NE(task, nullptr);
        // Assigned only when both exist. The unit's own step does not run here, so it gets no
        // tree, and the test ticks its walk node by hand.
        if (unit && task) assign(task, unit);
        return task;
    }
    // Tiles that only the tile itself is not water of, so no path reaches it.
    void enclose(world_tile tile) {
        // Covers the eight neighbours, diagonals included. For (10, 10) that is 9 to 11 on both
        // axes without the centre, which stays walkable so that the planner, not the check of the
        // end tile, has to fail.
        for (s64 dy = -1; dy <= 1; ++dy)
            for (s64 dx = -1; dx <= 1; ++dx)
                if (dx != 0 || dy != 0) set_water({tile.x + dx, tile.y + dy});
    }
    // The tiles are stored row by row, 32 to a row: (9, 4) is index 9 + 32 * 4 = 137. This holds
    // only for tiles with both coordinates from 0 to 31.
    void set_water(world_tile tile) { west->tiles[tile.x + 32 * tile.y] = TILE_TYPE::WATER; }
    // Motion and path the failed walks must leave as they were.
    void give_sentinel_motion() {
        // Non-zero values and a waypoint that no test walks to, so that a failing walk which
        // clears, restarts or replaces the motion is noticed.
        unit->v = v2(3.0f, -4.0f);
        unit->a = v2(-7.0f, 9.0f);
        unit->path = {world_tile(30, 30)};
    }
    void expect_sentinel_motion(world_pos p) {
        EXPECT_EQ(unit->p, p);
        EXPECT_EQ(unit->v, v2(3.0f, -4.0f));
        EXPECT_EQ(unit->a, v2(-7.0f, 9.0f));
        EXPECT_EQ(unit->path, std::vector<world_tile>{world_tile(30, 30)});
    }

    Brimlet* unit = nullptr;
};

TEST_F(Walks, ATargetInTheOwnTileSucceedsAtOnceWithoutPathOrMove) {
    unit_with_task<BuildTask>(10, {5, 5}, {5, 5});
    // This is (163, 189). Tile 5 spans 160 up to 192 on both axes, so the unit is inside the
    // target tile but well away from its centre. The walk compares tiles here, not distances.
    const world_pos off_centre(5 * 32 + 3.0f, 5 * 32 + 29.0f);  // still tile (5, 5)
    unit->p = off_centre;
    give_sentinel_motion();
    Node walk = new_walk();
    EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::SUCCESS);
    EXPECT_FALSE(planned(*walk));
    // The target is set to the tile's centre even though the unit is not moved there.
    EXPECT_EQ(unit->target_p, tile_centre({5, 5}));
    expect_sentinel_motion(off_centre);
}

TEST_F(Walks, EachKindLeadsToItsPlaceOrKeepsTheTarget) {
    // Three different tiles, so the end of the path tells which rule chose it: the task's
    // location, the target the unit already had, or neither.
    const world_tile start(2, 2), location(6, 3), preset(2, 7);
    struct Case {
        const char* kind;
        std::function<Task*(u64)> make;
        world_tile end;
    };
    // The inner lambda copies the record and the tiles, because the record is a parameter of the
    // outer one and is gone by the time the case is run.
    auto at_location = [&](auto record) {
        return [this, start, location, record](u64 id) -> Task* { return unit_with_task(id, start, location, record); };
    };
    const std::vector<Case> cases = {
        {"BuildTask", at_location(BuildTask{}), location},
        {"CraftTask", at_location(CraftTask{}), location},
        {"SowTask", at_location(SowTask{}), location},
        {"ReapTask", at_location(ReapTask{}), location},
        {"GatherTask", at_location(GatherTask{}), location},
        {"WoodCutTask", at_location(WoodCutTask{}), location},
        {"MineOreTask", at_location(MineOreTask{}), location},
        {"ExchangeWithdrawTask", at_location(ExchangeWithdrawTask{}), location},
        {"HuntTask", at_location(HuntTask{}), preset},
    };
    u64 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Task* task = c.make(id++);
        ASSERT_NE(task, nullptr);
        // Set after the task is given and before the tick. For a hunt the path must end here; for
        // the other kinds it shows that the task's location replaces an earlier target.
        unit->target_p = tile_centre(preset);
        Node walk = new_walk();
        EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::RUNNING);
        EXPECT_TRUE(planned(*walk));
        ASSERT_FALSE(unit->path.empty());
        // Paths are stored backwards: the front is the end of the leg, and the back is the next
        // waypoint, which is taken off as it is reached.
        EXPECT_EQ(unit->path.front(), c.end);
        EXPECT_NE(unit->path.back(), start);  // the start tile is not a waypoint
    }
}

// Here the end tile itself is water, and the walk fails without a log line. The next test keeps
// the end walkable but out of reach, and that failure does warn.
TEST_F(Walks, AnUntraversableEndFailsSilently) {
    unit_with_task<BuildTask>(10, {2, 2}, {9, 4});
    set_water({9, 4});
    give_sentinel_motion();
    Node walk = new_walk();
    LogCapture log;
    EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::FAILURE);
    EXPECT_TRUE(log.warnings().empty()) << log.dump();
    EXPECT_EQ(log.count_starting("walk path failed"), 0);
    EXPECT_FALSE(planned(*walk));
    // The target is already set when the walk fails; the position, velocity, acceleration and old
    // path are not touched.
    EXPECT_EQ(unit->target_p, tile_centre({9, 4}));
    expect_sentinel_motion(tile_centre({2, 2}));
}

TEST_F(Walks, AnEndWithoutAPathFailsWithAWarning) {
    BuildTask* task = unit_with_task<BuildTask>(10, {2, 2}, {10, 10});
    enclose({10, 10});
    give_sentinel_motion();
    Node walk = new_walk();
    LogCapture log;
    EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::FAILURE);
    const std::string expected =
        format("walk path failed: brimlet=10 task=% type=BuildTask start={2, 2} end={10, 10}", task->id);
    // Comparing the whole list allows exactly one warning. The loop below finds the same line
    // again to check that it was logged under the tasks topic.
    ASSERT_EQ(log.warnings(), std::vector<std::string>{expected}) << log.dump();
    for (const test_support::LoggedLine& line : log.lines())
        if (line.text == expected) {
            EXPECT_TRUE(line.bits & TOPIC_TASKS);
        }
    EXPECT_FALSE(planned(*walk));
    EXPECT_EQ(unit->target_p, tile_centre({10, 10}));
    expect_sentinel_motion(tile_centre({2, 2}));
}

// The motion rules restated: a distance is the squared sum in f32, its root in f64, narrowed.
f32 restated_distance(vec2 a, vec2 b) {
    f32 dx = b.x - a.x;
    f32 dy = b.y - a.y;
    // The sum is rounded in f32 before it is widened. Widening dx and dy first could change the
    // last bit, and the comparison in follow allows no difference. For (0, 0) and (3, 4) the sum
    // is 25 and the distance 5.
    return f32(std::sqrt(f64(dx * dx + dy * dy)));
}

// A second copy of the unit's motion that the rules below move on independently, to be compared
// with the real unit after each step.
struct Motion {
    vec2 p, v, a, target;
    std::vector<world_tile> path;  // next waypoint last
};
// What a single step did. A step does exactly one of these: one that takes a waypoint neither
// steers nor moves.
enum class Move { STEER, WAYPOINT, GLIDE, ARRIVE };

Move advance(Motion& m, f32 dt) {
    if (!m.path.empty()) {
        m.target = tile_centre(m.path.back());
        // Within 0.2 the waypoint is taken and the step ends there: the position and velocity
        // stay, and only the acceleration is divided by 40. The next waypoint becomes the target
        // in the following step.
        if (restated_distance(m.target, m.p) < 0.2f) {
            m.path.pop_back();
            m.a = v2(m.a.x / 40.0f, m.a.y / 40.0f);
            return Move::WAYPOINT;
        }
        vec2 dir = brimlets_normalize(v2(m.target.x - m.p.x, m.target.y - m.p.y), 0.0f, v2(0.0f, 0.0f));
        // A pull of 1000 towards the waypoint against a drag of 15 times the velocity. The two
        // balance at a speed of 1000 / 15, about 66.7, which the unit approaches on a long
        // straight.
        m.a = v2(dir.x * 1000.0f - m.v.x * 15.0f, dir.y * 1000.0f - m.v.y * 15.0f);
        // Velocity first, then position with the new velocity. Swapping the two lines would change
        // the result in the first step already.
        m.v = v2(m.v.x + m.a.x * dt, m.v.y + m.a.y * dt);
        m.p = v2(m.p.x + m.v.x * dt, m.p.y + m.v.y * dt);
        return Move::STEER;
    }
    // Reached only with an empty path. The limit is 0.1, tighter than the 0.2 of a waypoint, so a
    // unit can take its last waypoint and still have to glide.
    if (restated_distance(m.p, m.target) < 0.1f) {
        m.a = m.v = v2(0.0f, 0.0f);
        // The target is moved to the unit, not the unit to the target. That avoids a visible jump
        // and is why the straight-leg test can expect the two to be exactly equal.
        m.target = m.p;
        return Move::ARRIVE;
    }
    // The old velocity is multiplied by 100 times the step length and there is no new pull, so a
    // glide depends on the speed the unit brought along. The position uses the scaled velocity.
    f32 scale = 100.0f * dt;
    m.v = v2(m.v.x * scale, m.v.y * scale);
    m.p = v2(m.p.x + m.v.x * dt, m.p.y + m.v.y * dt);
    return Move::GLIDE;
}

struct MoveCounts {
    s64 steer = 0, waypoint = 0, glide = 0, arrive = 0;
};

// Ticks the walk against the restated rules until it arrives (bounded); every step's position,
// velocity, acceleration, target and path must match the rules bit for bit.
MoveCounts follow(Brimlet& unit, BehaviourNode& walk, Motion model, s64 max_steps) {
    MoveCounts counts;
    for (s64 i = 0; i < max_steps && counts.arrive == 0; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        // The model is a copy taken by value and moves first, so the kind of move is known before
        // the walk's result is judged: SUCCESS belongs to the arrival and RUNNING to the other
        // moves.
        Move move = advance(model, STEP);
        BehaviourReturnType result = update_node(unit, walk, STEP);
        EXPECT_EQ(result, move == Move::ARRIVE ? BehaviourReturnType::SUCCESS : BehaviourReturnType::RUNNING);
        expect_same_bits(unit.p, model.p);
        expect_same_bits(unit.v, model.v);
        expect_same_bits(unit.a, model.a);
        expect_same_bits(unit.target_p, model.target);
        EXPECT_EQ(unit.path, model.path);
        // The planned flag stays set while the walk goes on and is cleared by the arrival.
        EXPECT_EQ(walk_data(walk).hascalculatedpath, move != Move::ARRIVE);
        // Once the two differ, later steps would differ as well, so the loop stops at the first
        // bad step and the report stays short.
        if (testing::Test::HasFailure()) break;
        counts.steer += move == Move::STEER;
        counts.waypoint += move == Move::WAYPOINT;
        counts.glide += move == Move::GLIDE;
        counts.arrive += move == Move::ARRIVE;
    }
    return counts;
}

TEST_F(Walks, AStraightLegFollowsTheMotionRulesStepByStep) {
    unit_with_task<BuildTask>(10, {2, 2}, {4, 2});
    Node walk = new_walk();
    // The first tick plans the leg and already takes its first step along it.
    Motion model{tile_centre({2, 2}), v2(0.0f, 0.0f), v2(0.0f, 0.0f), tile_centre({4, 2}), {{4, 2}, {3, 2}}};
    // The limit only ends a walk that never arrives; in that case the arrive count stays 0 and the
    // check below fails.
    MoveCounts counts = follow(*unit, *walk, model, 2000);
    EXPECT_GT(counts.steer, 0);
    EXPECT_EQ(counts.waypoint, 2);  // (3, 2), then (4, 2)
    EXPECT_EQ(counts.glide, 1);     // the last waypoint is left between 0.1 and 0.2 short
    EXPECT_EQ(counts.arrive, 1);
    EXPECT_EQ(unit->p, unit->target_p);
    EXPECT_TRUE(unit->path.empty());
}

TEST_F(Walks, AUsedUpPathGlidesOntoTheTarget) {
    unit_with_task<BuildTask>(10, {2, 2}, {2, 2});
    Node walk = new_walk();
    // Without this the first tick would plan, find the target in the unit's own tile and succeed
    // at once, and no glide would happen.
    walk_data(*walk).hascalculatedpath = true;  // following, the last waypoint already taken
    unit->target_p = tile_centre({2, 2});
    // About 0.45 from the target, which is beyond the arrival limit of 0.1. The velocity set next
    // points back towards the target, so the glide can close the gap.
    unit->p = world_pos(unit->target_p.x + 0.45f, unit->target_p.y - 0.01f);
    unit->v = v2(-190.37f, 3.1f);
    unit->a = v2(5.0f, 5.0f);
    // The model starts from the unit's own values, so both sides begin with the same bits.
    Motion model{unit->p, unit->v, unit->a, unit->target_p, {}};
    MoveCounts counts = follow(*unit, *walk, model, 100);
    EXPECT_GT(counts.glide, 1);
    EXPECT_EQ(counts.arrive, 1);
}

// ---------------------------------------------------------------------------------------------
// Carrying tasks and claimed tools

class CarryingWalks : public Walks {
protected:
    // The legs of one carrying kind: to the goods, then to the destination, then nowhere new.
    template <class K>
    void legs(u64 unit_id) {
        SCOPED_TRACE(std::string(type_of<K>().name()));
        const world_tile start(2, 2), goods_tile(5, 8), location(9, 3);
        item_id goods = spawn_log(goods_tile, 3).id;
        K record;
        record.itemid = goods;
        K* task = unit_with_task<K>(unit_id, start, location, record);
        ASSERT_NE(task, nullptr);

        task->dirty = false;
        // A fresh node plans its own leg. The unit hardly moves between the three, so the choice
        // follows from haul_state, which goes from START to GRABBING to HAULING as the legs are
        // planned, not from where the unit stands or what it carries.
        Node to_goods = new_walk();
        EXPECT_EQ(update_node(*unit, *to_goods, STEP), BehaviourReturnType::RUNNING);
        EXPECT_EQ(task->haul_state, HAUL_STATE::GRABBING);
        EXPECT_TRUE(task->dirty);
        ASSERT_FALSE(unit->path.empty());
        EXPECT_EQ(unit->path.front(), goods_tile);

        task->dirty = false;
        Node to_destination = new_walk();
        EXPECT_EQ(update_node(*unit, *to_destination, STEP), BehaviourReturnType::RUNNING);
        EXPECT_EQ(task->haul_state, HAUL_STATE::HAULING);
        EXPECT_TRUE(task->dirty);
        ASSERT_FALSE(unit->path.empty());
        EXPECT_EQ(unit->path.front(), location);

        // While hauling the target stays what the unit steers to.
        task->dirty = false;
        // A tile that is neither the goods nor the destination. The path ending here proves that a
        // walk in the HAULING state keeps the target and changes nothing on the task.
        unit->target_p = tile_centre({12, 12});
        Node onwards = new_walk();
        EXPECT_EQ(update_node(*unit, *onwards, STEP), BehaviourReturnType::RUNNING);
        EXPECT_EQ(task->haul_state, HAUL_STATE::HAULING);
        EXPECT_FALSE(task->dirty);
        ASSERT_FALSE(unit->path.empty());
        EXPECT_EQ(unit->path.front(), world_tile(12, 12));
    }

    // A first leg whose stack is missing or destroyed fails before anything changes.
    template <class K>
    void missing_goods(u64 unit_id, bool destroyed) {
        SCOPED_TRACE(std::string(type_of<K>().name()));
        K record;
        // No item with this id is spawned, so the lookup finds nothing. The other variant spawns a
        // real stack and marks it DESTROYED, and the walk has to treat both alike.
        record.itemid = 987654;
        if (destroyed) {
            record.itemid = spawn_log({5, 8}, 1).id;
            get_item_raw(record.itemid)->state |= ITEM_STATE::DESTROYED;
        }
        K* task = unit_with_task<K>(unit_id, {2, 2}, {9, 3}, record);
        ASSERT_NE(task, nullptr);
        task->dirty = false;
        // Differs from the unit's tile, the goods and the destination, so the check at the end
        // shows that the walk failed before it chose a target.
        unit->target_p = tile_centre({1, 1});
        Node walk = new_walk();
        EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::FAILURE);
        EXPECT_EQ(task->haul_state, HAUL_STATE::START);
        EXPECT_FALSE(task->dirty);
        EXPECT_EQ(unit->target_p, tile_centre({1, 1}));
    }
};

TEST_F(CarryingWalks, EachCarryingKindWalksToTheGoodsThenToItsDestination) {
    legs<StockpileHaulTask>(10);
    legs<BuildsiteHaulTask>(11);
    legs<CraftHaulTask>(12);
    legs<ExchangeDepositTask>(13);
}

TEST_F(CarryingWalks, AMissingOrDestroyedStackFailsTheFirstLeg) {
    // The two variants are spread over the kinds: stockpile and craft hauls look for a missing
    // stack, site hauls and deposits for a destroyed one.
    missing_goods<StockpileHaulTask>(10, false);
    missing_goods<BuildsiteHaulTask>(11, true);
    missing_goods<CraftHaulTask>(12, false);
    missing_goods<ExchangeDepositTask>(13, true);
}

// Unlike a missing stack, this failure comes after the leg is chosen: the goods exist but no path
// reaches them, so the haul state, the dirty flag and the target have already changed.
TEST_F(CarryingWalks, AFirstLegWithoutAPathStillCountsAsTaken) {
    StockpileHaulTask record;
    record.itemid = spawn_log({10, 10}, 2).id;
    StockpileHaulTask* task = unit_with_task<StockpileHaulTask>(10, {2, 2}, {4, 4}, record);
    ASSERT_NE(task, nullptr);
    enclose({10, 10});
    task->dirty = false;
    Node walk = new_walk();
    LogCapture log;
    EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::FAILURE);
    // The space after the id keeps the prefix from matching a longer id such as 100.
    EXPECT_EQ(log.count_starting("walk path failed: brimlet=10 "), 1) << log.dump();
    EXPECT_EQ(task->haul_state, HAUL_STATE::GRABBING);
    EXPECT_TRUE(task->dirty);
    EXPECT_EQ(unit->target_p, tile_centre({10, 10}));
}

TEST_F(Walks, AClaimedToolDrawsEveryWalkToItsTile) {
    const world_tile axe_tile(3, 6), location(8, 2);
    WoodCutTask* cut = unit_with_task<WoodCutTask>(10, {2, 2}, location);
    ASSERT_NE(cut, nullptr);
    cut->claimed_tool_id = spawn_axe(1, axe_tile).id;
    // The second walk must lead to the tool as well: planning a walk does not use up the claim,
    // which stays until it is cleared on the task.
    for (int leg = 0; leg < 2; ++leg) {
        SCOPED_TRACE(leg);
        Node walk = new_walk();
        EXPECT_EQ(update_node(*unit, *walk, STEP), BehaviourReturnType::RUNNING);
        ASSERT_FALSE(unit->path.empty());
        EXPECT_EQ(unit->path.front(), axe_tile);
    }
    // Once the claim is gone the walk goes by the task's kind.
    cut->claimed_tool_id = 0;
    Node after = new_walk();
    EXPECT_EQ(update_node(*unit, *after, STEP), BehaviourReturnType::RUNNING);
    ASSERT_FALSE(unit->path.empty());
    EXPECT_EQ(unit->path.front(), location);

    // The claim comes first for a carrying task too, whose haul does not advance meanwhile.
    StockpileHaulTask record;
    record.itemid = spawn_log({5, 8}, 1).id;
    // This also makes unit 11 the fixture's current unit, so the checks below no longer concern
    // unit 10.
    StockpileHaulTask* haul = unit_with_task<StockpileHaulTask>(11, {2, 2}, {9, 3}, record);
    ASSERT_NE(haul, nullptr);
    haul->claimed_tool_id = spawn_axe(1, axe_tile).id;
    Node haul_walk = new_walk();
    EXPECT_EQ(update_node(*unit, *haul_walk, STEP), BehaviourReturnType::RUNNING);
    ASSERT_FALSE(unit->path.empty());
    EXPECT_EQ(unit->path.front(), axe_tile);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);

    // A claimed stack that has no slot any more fails the walk.
    get_item_raw(haul->claimed_tool_id)->state |= ITEM_STATE::DESTROYED;
    // As with missing goods, the unchanged target shows that the walk fails before setting one and
    // does not fall back to the haul's own legs.
    unit->target_p = tile_centre({1, 1});
    Node lost = new_walk();
    EXPECT_EQ(update_node(*unit, *lost, STEP), BehaviourReturnType::FAILURE);
    EXPECT_EQ(unit->target_p, tile_centre({1, 1}));
}

}  // namespace
}  // namespace behaviour_tests
