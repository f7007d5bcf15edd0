// Units of group 1 working across the border while group 2 steps on its own thread: a tree of
// group 2 felled, a cow of group 2 hunted while it wanders, and a craft cycle at a workshop of
// group 2 ending while that group's pre-update walks the workshop's orders. Both groups step at
// once on two threads that start together; the outcome must be exact, and the sanitizer build
// of this program sees every unguarded access the two sides share.
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/tree.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/entity/cow.h"
#include "game/item/axe.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/item/raw_meat.h"
#include "game/task/craft_task.h"
#include "game/task/hunt_task.h"
#include "game/task/wood_cut_task.h"
#include "tests/game/behaviour/behaviour_world.h"

namespace behaviour_tests {
namespace {

// The most steps either side takes: a thousand seconds of game time, far more than any of these
// jobs needs, so that only a fault reaches it.
constexpr s64 STEP_LIMIT = 240'000;

constexpr world_tile BORDER{31, 5};  // the unit's tile, the east edge of chunk (0, 0)
constexpr world_tile ACROSS{32, 5};  // the first tile of chunk (1, 0)

// Group 1's thread steps until the job is done; group 2's thread, released at the same moment,
// steps for as long as group 1's does and once more after it, so that its own rules see the
// job's end. Each side is bounded by the step limit; the job is checked under the guards its
// state lives under.
void run_together(const std::function<void()>& west_step, const std::function<bool()>& done,
                  const std::function<void()>& east_step) {
    std::latch start(2);
    std::atomic<bool> west_finished{false};
    std::thread west([&] {
        start.arrive_and_wait();
        for (s64 i = 0; i < STEP_LIMIT && !done(); ++i) west_step();
        west_finished.store(true, std::memory_order_release);
    });
    std::thread east([&] {
        start.arrive_and_wait();
        for (s64 i = 0; i < STEP_LIMIT && !west_finished.load(std::memory_order_acquire); ++i) east_step();
        east_step();
    });
    west.join();
    east.join();
}

// The task has ended, read under the task guard.
bool task_ended(const Task* task) {
    std::lock_guard guard(task_system_mutex);
    return !task_is_active(task);
}

class CrossGroup : public BehaviourWorld {
protected:
    void SetUp() override {
        BehaviourWorld::SetUp();
        // A walking animal steers to its waypoints' corners and may end a hair past the west
        // or north edge of its chunk; the chunks there let the hunt follow it.
        test_support::add_test_chunk({0, -1}, first);
        test_support::add_test_chunk({1, -1}, second);
        unit = place_unit(10, BORDER);
    }

    // A wild cow standing at the position in the group of its chunk.
    Cow* cow(u64 id, world_pos p, s32 health) {
        Cow record;
        record.id = id;
        record.owner_id = 0;
        record.p = p;
        record.target_p = p;
        record.health = health;
        record.lifecycle_state = ENTITY_STATE::NONE;
        ChunkGroup* group = get_chunk_group(world_to_tile(p, 0));
        Cow* stored = entity_storage_add(group->entities, record);
        register_entity_in_group(id, group);
        return stored;
    }

    // Both groups stepping at once until the task has ended.
    void step_both_until_ended(const Task* task) {
        run_together([&] { step(*first); }, [&] { return task_ended(task); }, [&] { step(*second); });
    }

    // The live world stacks of the kind in both groups.
    static std::vector<ItemStack> world_stacks_of(Type kind) {
        std::lock_guard lock(item_pools_mutex);
        std::vector<ItemStack> out;
        for (ChunkGroup* group : tilemap.active_groups)
            for (const ItemSlot& slot : group->world_item_slots.slots)
                if (const ItemStack* stack = get_item(slot.stack_id))
                    if (stack->item_type == kind) out.push_back(*stack);
        return out;
    }

    static void expect_pools_valid() {
        std::lock_guard lock(item_pools_mutex);
        for (ChunkGroup* group : tilemap.active_groups) EXPECT_TRUE(validate_item_pool(group->id));
    }

    Brimlet* unit = nullptr;
};

TEST_F(CrossGroup, AUnitFellsATreeOfTheOtherGroupOnceWhileThatGroupStepsItsBlocksAndAnimals) {
    BlockSpawnResult planted = spawn_tree(0, ACROSS);
    ASSERT_TRUE(planted.ok);
    Tree* tree = static_cast<Tree*>(get_block_from_chunk_raw(planted.pos, planted.id));
    ASSERT_NE(tree, nullptr);
    // Group 2 has its own work meanwhile: more trees and wheat growing, and a cow wandering.
    for (s32 y : {10, 14, 18}) ASSERT_TRUE(spawn_tree(0, {40, y}).ok);
    for (s32 x : {44, 45, 46}) ASSERT_TRUE(spawn_wheat(0, {x, 20}).ok);
    cow(200, tile_centre({50, 25}), 30);

    WoodCutTask* task = add_woodcut_task(manager, ACROSS, tree->id, 1);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(unit->taskid, task->id);  // the creator offered it to the idle unit

    step_both_until_ended(task);

    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
    EXPECT_EQ(unit->taskid, 0u);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    EXPECT_EQ(unit->behaviour, nullptr);
    EXPECT_EQ(tree->health, 0);
    EXPECT_TRUE(has_flag(tree->state, BLOCK_STATE::DESTROYED));
    std::vector<ItemStack> logs = world_stacks_of(type_of<Log>());
    ASSERT_EQ(logs.size(), 1u);  // felled once
    EXPECT_EQ(logs[0].count, 64);
    {
        std::lock_guard lock(item_pools_mutex);
        const ItemSlot* slot = get_item_slot(logs[0].id);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->pos, ACROSS);
    }
    // The other trees stood untouched.
    for (s32 y : {10, 14, 18}) {
        const Tree* other = storage_array<Tree>(east->blocks).find_first(
            [&](const Tree& t) { return t.pos == world_tile(40, y); });
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->health, 100);
        EXPECT_FALSE(has_flag(other->state, BLOCK_STATE::DESTROYED));
    }
    expect_pools_valid();
}

TEST_F(CrossGroup, AUnitKillsAWanderingCowOfTheOtherGroupOnceAndItsMeatLiesOnce) {
    Cow* prey = cow(100, tile_centre(ACROSS), 30);
    cow(200, tile_centre({50, 25}), 30);  // another one, never hunted

    HuntTask* task = add_hunt_task(manager, prey, 1);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(unit->taskid, task->id);

    step_both_until_ended(task);

    EXPECT_EQ(task->state, TASK_STATE::COMPLETED);
    EXPECT_EQ(unit->taskid, 0u);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);
    EXPECT_EQ(prey->health, 0);
    EXPECT_TRUE(has_flag(prey->lifecycle_state, ENTITY_STATE::DESTROYED));
    EXPECT_EQ(get_entity(100), nullptr);
    ASSERT_NE(get_entity(200), nullptr);
    EXPECT_EQ(get_entity(200)->health, 30);
    std::vector<ItemStack> meat = world_stacks_of(type_of<RawMeat>());
    ASSERT_EQ(meat.size(), 1u);  // dead once
    EXPECT_EQ(meat[0].count, 3);
    EXPECT_EQ(meat[0].owner_id, 1u);
    expect_pools_valid();
}

// The unit of group 1 crafts at a workshop of group 2; group 2's frame runs its pre-update (which
// makes the craft task of each waiting order) and its step, as the group frame does, while the
// unit's cycles end. Each cycle that ends puts the order back to waiting, and the next pre-update
// makes the next cycle's task, so the order's two cycles need both sides in turn.
TEST_F(CrossGroup, CraftCyclesAtAWorkshopOfTheOtherGroupEndWhileItsPreUpdateWalksTheOrders) {
    RecipeFile defaults = make_default_recipe_file();  // Axe from 2 Log
    for (const RecipeDefinition& definition : defaults.recipes) ASSERT_TRUE(add_recipe_definition(definition));
    const world_tile bench{34, 5};
    BlockSpawnResult spawned = spawn_workshop(1, bench, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    Workshop* workshop = get_workshop_globally(spawned.id);
    ASSERT_NE(workshop, nullptr);
    ASSERT_EQ(get_chunk_group(bench), second);
    workshop->state = BLOCK_STATE(u8(workshop->state) & ~u8(BLOCK_STATE::BUILDING));
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    // Inputs for both cycles in its stock: no hauls.
    ASSERT_TRUE(attach_item_to_owner(make_workshop_owner(u64(workshop->id)), create_item_stack(type_of<Log>(), 4, 0, 1),
                                     bench, false)
                    .ok);
    CraftOrder order = make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 2);
    workshop->orders.push_back(order);

    auto orders_done = [&] {
        std::lock_guard guard(task_system_mutex);
        return workshop->orders.empty() && unit->taskid == 0;
    };
    run_together([&] { step(*first); }, orders_done, [&] {
        pre_update_chunk_group(*second);
        step(*second);
    });

    // Both cycles ran: the order is done and gone, the workshop idle with nothing left over.
    EXPECT_EQ(get_craft_order(workshop, order.id), nullptr);
    EXPECT_TRUE(workshop->orders.empty());
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    {
        std::lock_guard lock(item_pools_mutex);
        EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, type_of<Log>()), 0);
    }
    std::vector<ItemStack> axes = world_stacks_of(type_of<Axe>());
    s64 made = 0;
    for (const ItemStack& stack : axes) made += stack.count;
    EXPECT_EQ(made, 2);
    EXPECT_EQ(unit->taskid, 0u);
    EXPECT_EQ(unit->state, BRIMLET_STATE::IDLE);

    // Exactly two craft tasks were made, one per cycle, and both completed.
    std::vector<TASK_STATE> crafts;
    {
        std::lock_guard guard(task_system_mutex);
        storage_array<CraftTask>(*manager->tasks).for_each(
            [&](const CraftTask& task) { crafts.push_back(task.state); });
    }
    EXPECT_EQ(crafts, (std::vector<TASK_STATE>{TASK_STATE::COMPLETED, TASK_STATE::COMPLETED}));
    expect_pools_valid();
}

}  // namespace
}  // namespace behaviour_tests
