// Chunk groups: the fixed step with its accumulator, the frame barriers from start to shut-down
// and the world reset, the choice of a group for a new chunk, and a run of eight stepping groups
// while the main thread moves entities between them (this program also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "engine/frame_clock.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "tests/game/groups/group_world.h"

namespace group_tests {
namespace {

using ChunkGroups = GroupWorld;

TEST_F(ChunkGroups, TheAccumulatorRunsOnlyStepsItHoldsStrictly) {
    struct Case {
        const char* name;
        f64 frame_dt;
        std::vector<s64> steps;  // per frame, from a fresh group
    };
    const Case cases[] = {
        {"1/60 s frames", 1.0 / 60.0, {4, 4, 4, 4, 4, 4, 4, 4}},
        {"0.25 s frames", 0.25, {59, 60, 60, 60}},
        {"1/240 s frames", 1.0 / 240.0, {0, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_group_world();
        ChunkGroup& g = *activate_new_group();
        add_chunk_to(g, chunk_key(0, 0));
        std::vector<s64> seen;
        f64 simulated = 0;
        for (size_t frame = 0; frame < c.steps.size(); ++frame) {
            g.frame_dt = c.frame_dt;
            chunk_group_frame(g);
            seen.push_back(g.perf_step_count);
            simulated += f64(g.perf_step_count) * CHUNK_GROUP_STEP;
        }
        EXPECT_EQ(seen, c.steps);
        EXPECT_NEAR(g.gt, simulated, 1e-12);
        EXPECT_GT(g.accumulator, 0.0);
        EXPECT_LE(g.accumulator, CHUNK_GROUP_STEP * (1 + 1e-9));
        EXPECT_EQ(g.perf_chunk_count, 1);
    }
}

TEST_F(ChunkGroups, EightThreadsPassBothBarriersEveryFrameUntilShutDown) {
    init_tilemap(tilemap);
    ASSERT_TRUE(chunk_groups_running());
    for (s32 i = 0; i < TILEMAP_GROUP_COUNT; ++i) {
        EXPECT_EQ(u64(tilemap.groups[i].id), u64(i + 1));
        EXPECT_TRUE(thread_is_running(tilemap.groups[i].thread));
    }
    add_grouped_chunk(chunk_key(0, 0));  // activates group 1 only
    place<Cow>(group(1), 1, tile_middle(3, 3));

    for (int frame = 0; frame < 3; ++frame) {
        run_chunk_groups(1.0 / 60.0);
        frame_counter.fetch_add(1);
    }
    EXPECT_EQ(group(1).perf_step_count, 4);
    EXPECT_GE(group(1).perf_total_ms, 0.0);
    EXPECT_EQ(group(1).perf_entity_count, 1);
    EXPECT_EQ(group(1).perf_frame, frame_counter.load() - 1);
    EXPECT_NEAR(group(1).gt, 12 * CHUNK_GROUP_STEP, 1e-12);
    for (u64 id = 2; id <= 8; ++id) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(group(id).active);
        EXPECT_EQ(group(id).perf_step_count, 0);
        EXPECT_EQ(group(id).perf_total_ms, 0.0);
        EXPECT_EQ(group(id).gt, 0.0);
    }

    shutdown_chunk_groups();
    EXPECT_FALSE(chunk_groups_running());
    for (ChunkGroup& g : tilemap.groups) EXPECT_FALSE(thread_is_running(g.thread));
    shutdown_chunk_groups();  // a second call finds nothing to stop

    // The world reset: a cleared tile map and new threads that step again.
    reset_group_world();
    EXPECT_TRUE(tilemap.active_groups.empty());
    EXPECT_EQ(group(1).entities.count, 0);
    init_tilemap(tilemap);
    add_grouped_chunk(chunk_key(5, 5));
    run_chunk_groups(0.25);
    EXPECT_EQ(group(1).perf_step_count, 59);
    shutdown_chunk_groups();
}

TEST_F(ChunkGroups, ANewChunkJoinsANeighbourUntilItHolds16ThenANewGroup) {
    Chunk* first = add_grouped_chunk(chunk_key(0, 0));
    EXPECT_EQ(first->group, &group(1));
    EXPECT_EQ(u64(first->chunk_group), 1u);
    ASSERT_EQ(tilemap.active_groups.size(), 1u);

    for (s64 x = 1; x < 16; ++x) EXPECT_EQ(add_grouped_chunk(chunk_key(x, 0))->group, &group(1)) << x;
    EXPECT_EQ(group(1).chunks.size(), 16u);
    EXPECT_EQ(group(1).chunks[15], chunk_key(15, 0));  // in the order they joined

    Chunk* seventeenth = add_grouped_chunk(chunk_key(16, 0));
    EXPECT_EQ(seventeenth->group, &group(2));
    EXPECT_EQ(tilemap.active_groups.size(), 2u);
    EXPECT_EQ(tilemap.active_groups[1], &group(2));
    EXPECT_EQ(get_chunk_group(world_tile(16 * 32, 0)), &group(2));
}

TEST_F(ChunkGroups, TheLargerNeighbourGroupWinsAndTheEarlierNeighbourOnATie) {
    // (x, y + 1) and (x - 1, y) of chunk (0, 0) belong to two groups of 5 chunks each.
    for (s64 i = 0; i < 5; ++i) add_chunk_to(group(1), chunk_key(i, 1));
    for (s64 i = 0; i < 5; ++i) add_chunk_to(group(2), chunk_key(-1, -i));
    EXPECT_EQ(pick_group_for_chunk(*make_ready_chunk(chunk_key(0, 0))), &group(1));

    // One more chunk makes the other neighbour's group the larger one.
    add_chunk_to(group(2), chunk_key(-1, -9));
    EXPECT_EQ(pick_group_for_chunk(*get_chunk(chunk_key(0, 0))), &group(2));

    NeighbouringChunks around = get_neighbouring_chunks(chunk_key(0, 0));
    EXPECT_EQ(around.chunks[0], get_chunk(chunk_key(0, 1)));
    EXPECT_EQ(around.chunks[1], nullptr);
    EXPECT_EQ(around.chunks[2], nullptr);
    EXPECT_EQ(around.chunks[3], get_chunk(chunk_key(-1, 0)));
}

TEST_F(ChunkGroups, WithEveryGroupActiveAndFullTheLeastLoadedEarliestGroupTakesTheChunk) {
    // Groups activated in the order 3, 1, 2, 4, ...; groups 1 and 5 tie for the fewest chunks
    // and group 1 was activated earlier.
    const u64 order[8] = {3, 1, 2, 4, 5, 6, 7, 8};
    const size_t sizes[8] = {20, 17, 18, 19, 17, 18, 18, 18};
    for (int i = 0; i < 8; ++i) {
        ChunkGroup& g = group(order[i]);
        for (size_t n = 0; n < sizes[i]; ++n) add_chunk_to(g, chunk_key(100 * s64(i), s64(n)));
    }
    EXPECT_EQ(activate_new_group(), nullptr);
    EXPECT_EQ(least_loaded_active_group(), &group(1));

    // Next to group 3, which holds 20 chunks.
    Chunk* chunk = add_grouped_chunk(chunk_key(0, -1));
    EXPECT_EQ(chunk->group, &group(1));
    EXPECT_EQ(group(1).chunks.size(), 18u);
}

// ---------------------------------------------------------------------------------------------
// Eight groups step animals while the main thread moves entities between them between frames.

struct Snapshot {
    std::map<u64, std::tuple<f32, f32, u8, u64>> animals;  // id -> x, y, state, group
    bool operator==(const Snapshot&) const = default;
};

Snapshot run_crossing_world(int frames) {
    reset_group_world();
    init_tilemap(tilemap);
    // One chunk per group, side by side: chunk (i, 0) in group i + 1.
    for (s64 i = 0; i < 8; ++i) add_grouped_chunk(chunk_key(i * 16, 0));
    EXPECT_EQ(tilemap.active_groups.size(), 8u);

    u64 next_id = 1;
    std::vector<u64> carriers;
    for (s64 i = 0; i < 8; ++i) {
        ChunkGroup& g = group(u64(i + 1));
        for (s64 n = 0; n < 150; ++n) {
            world_pos p = tile_middle(i * 16 * 32 + n % 32, n / 32 + 2);
            if (n % 2 == 0)
                place<Cow>(g, next_id++, p);
            else
                place<Pig>(g, next_id++, p);
        }
        // A worker unit carrying a stack crosses with it.
        u64 id = next_id++;
        place<Brimlet>(g, id, tile_middle(i * 16 * 32 + 5, 20), 1);
        ItemStack logs = create_item_stack(type_of<Log>(), 3, 0, 1);
        ItemSpawnResult carried =
            attach_item_to_owner(make_entity_owner(id), logs, world_tile(i * 16 * 32 + 5, 20), false);
        EXPECT_TRUE(carried.ok);
        carriers.push_back(id);
    }

    for (int frame = 0; frame < frames; ++frame) {
        // Between frames: every 7th entity of a group jumps into the next group's chunk, at the
        // same place of that chunk, with its walk target and waypoints.
        for (ChunkGroup* g : tilemap.active_groups) {
            s64 n = 0;
            auto hop = [&](auto& e) {
                if (++n % 7 != frame % 7) return;
                s64 tiles = 16 * 32;
                if (e.p.x >= f32(7 * 16 * 32 * 32)) tiles -= 8 * 16 * 32;
                e.p.x += f32(tiles * 32);
                e.target_p.x += f32(tiles * 32);
                for (world_tile& waypoint : e.path) waypoint.x += tiles;
            };
            storage_array<Cow>(g->entities).for_each(hop);
            storage_array<Brimlet>(g->entities).for_each(hop);
            storage_array<Pig>(g->entities).for_each(hop);
        }
        migrate_group_crossers();
        run_chunk_groups(1.0 / 60.0);
    }
    shutdown_chunk_groups();

    Snapshot snapshot;
    s64 total = 0;
    for (ChunkGroup* g : tilemap.active_groups) {
        total += g->entities.count;
        auto record = [&](auto& animal) {
            // Every entity sits in the group of its chunk (a walk towards a waypoint on the
            // chunk's edge may overshoot it into a chunk that is not resident), and the registry
            // says so.
            ChunkGroup* under = get_chunk_group(animal.p);
            EXPECT_TRUE(under == g || under == nullptr) << animal.id;
            EXPECT_EQ(u64(tilemap.entity_group_registry.at(animal.id)), u64(g->id));
            snapshot.animals[animal.id] = {animal.p.x, animal.p.y, u8(animal.state), u64(g->id)};
        };
        storage_array<Cow>(g->entities).for_each(record);
        storage_array<Pig>(g->entities).for_each(record);
        storage_array<Brimlet>(g->entities).for_each([&](Brimlet& unit) {
            EXPECT_EQ(get_chunk_group(unit.p), g);
            ASSERT_EQ(unit.item_slots.slots.size(), 1u);
            ItemLocatorLookup at = get_item_locator(unit.item_slots.slots[0].stack_id);
            EXPECT_TRUE(at.found);
            EXPECT_EQ(u64(at.locator.pool_id), u64(g->id));  // the stack went with its carrier
        });
        EXPECT_TRUE(validate_item_pool(g->id));
    }
    EXPECT_EQ(total, s64(8 * 151));
    EXPECT_EQ(tilemap.entity_group_registry.size(), size_t(8 * 151));
    return snapshot;
}

TEST_F(ChunkGroups, EightGroupsStepWhileTheMainThreadMigratesBetweenFrames) {
    Snapshot first = run_crossing_world(120);
    // Each group thread draws from a generator seeded with its id: the same run again gives
    // the same world.
    Snapshot second = run_crossing_world(120);
    EXPECT_TRUE(first == second);
    // The animals did more than stand: some walk or eat by now.
    size_t moved = std::count_if(first.animals.begin(), first.animals.end(),
                                 [](const auto& entry) { return std::get<2>(entry.second) != u8(COW_STATE::IDLE); });
    EXPECT_GT(moved, 0u);
    // And many changed group: ids 1..151 started in group 1, 152..302 in group 2, ...
    size_t crossed = std::count_if(first.animals.begin(), first.animals.end(), [](const auto& entry) {
        return std::get<3>(entry.second) != (entry.first - 1) / 151 + 1;
    });
    EXPECT_GT(crossed, first.animals.size() / 4);
}

}  // namespace
}  // namespace group_tests
