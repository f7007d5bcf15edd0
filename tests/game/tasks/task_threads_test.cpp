// Eight chunk groups at once, as in the group step: each makes craft tasks at its workshop, fells
// its trees (whose Logs wake waiting hauls), completes what its units hold and so makes them seek
// again. Ids stay unique and the index equal to the storages.
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/tree.h"
#include "game/block/workshop.h"
#include "game/item/item_bed.h"
#include "game/recipe.h"
#include "game/task/craft_task.h"
#include "game/task/task_lifecycle.h"
#include "tests/game/tasks/task_world_units.h"

namespace task_tests {
namespace {

constexpr int GROUPS = 8;
constexpr int ROUNDS = 40;
constexpr int UNITS_PER_GROUP = 3;

class TaskThreads : public TaskWorldWithUnits {
protected:
    void SetUp() override {
        TaskWorldWithUnits::SetUp();
        recipe_list.clear();
        RecipeFile defaults = make_default_recipe_file();  // ItemBed from 16 Log among them
        for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
        for (int g = 0; g < GROUPS; ++g) {
            // The fixture's two groups and six more.
            ChunkGroup& group = g == 0 ? *first : g == 1 ? *second : test_support::activate_group(u64(g + 1));
            chunk_key key(s64(g), 5);
            test_support::add_test_chunk(key, &group);
            player_id owner = player_id(u64(g % 2 + 1));
            world_tile corner(key.x * CHUNK_TILES, key.y * CHUNK_TILES);
            BlockSpawnResult workshop = spawn_workshop(owner, corner + world_tile(1, 1), WORKSHOP_TYPE::WOODWORK);
            ASSERT_TRUE(workshop.ok);
            Lane lane{&group, get_workshop_globally(workshop.id), owner, {}, {}};
            for (int t = 0; t < ROUNDS; ++t) {
                BlockSpawnResult tree = spawn_tree(0, corner + world_tile(2 + t % 20, 3 + t / 20));
                ASSERT_TRUE(tree.ok);
                lane.trees.push_back(get_tree_globally(tree.id));
            }
            for (int u = 0; u < UNITS_PER_GROUP; ++u) {
                Brimlet* unit = place(group, 100 + u64(g * UNITS_PER_GROUP + u), owner);
                unit->p = world_pos(f32(corner.x * TILE_SIZE + 64), f32(corner.y * TILE_SIZE + 64));
                lane.units.push_back(unit);
            }
            lanes.push_back(lane);
        }
    }
    void TearDown() override {
        recipe_list.clear();
        TaskWorldWithUnits::TearDown();
    }

    struct Lane {
        ChunkGroup* group;
        Workshop* workshop;
        player_id owner;
        std::vector<Tree*> trees;
        std::vector<Brimlet*> units;
    };
    std::vector<Lane> lanes;
};

TEST_F(TaskThreads, EightGroupsMakingSeekingFellingAndCompletingAtOnceKeepIdsUniqueAndTheIndexWhole) {
    std::vector<std::vector<task_id>> made(GROUPS);
    std::vector<std::thread> threads;
    for (int g = 0; g < GROUPS; ++g) {
        threads.emplace_back([&, g] {
            Lane& lane = lanes[size_t(g)];
            TaskManager* manager = lane.owner == 1 ? alice : bob;
            for (int round = 0; round < ROUNDS; ++round) {
                CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<ItemBed>(), 1);
                order.id = craftorder_id(u64(g * ROUNDS + round + 1));
                if (Task* root = add_craft_task(manager, lane.workshop, &order, lane.owner))
                    made[size_t(g)].push_back(root->id);

                Tree* tree = lane.trees[size_t(round)];
                tree->health = 0;
                tree->material = 4;
                update_block(*tree, 0);

                // What the unit step does when a tree returns SUCCESS: the task ends and the unit
                // seeks again.
                for (Brimlet* unit : lane.units) {
                    std::lock_guard guard(task_system_mutex);
                    if (unit->taskid != 0) task_complete(get_task(unit->taskid), unit->id);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::unordered_set<u64> unique;
    size_t total = 0;
    for (const auto& list : made) {
        total += list.size();
        for (task_id id : list) unique.insert(u64(id));
    }
    EXPECT_EQ(total, size_t(GROUPS * ROUNDS));
    EXPECT_EQ(unique.size(), total);
    expect_index_equals_storages({alice, bob});
    // Every unit holds at most the one task that names it.
    for (const Lane& lane : lanes) {
        for (const Brimlet* unit : lane.units) {
            if (unit->taskid == 0) continue;
            const Task* held = get_task(unit->taskid);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(held->assigned_brimlet_id, unit->id);
        }
    }
    (void)finalize_finished_tasks();
    expect_index_equals_storages({alice, bob});
}

}  // namespace
}  // namespace task_tests
