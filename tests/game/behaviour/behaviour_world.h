// A small world for the behaviour tests: two active groups with a READY all-grass chunk each,
// side by side ((0, 0) in group 1, (1, 0) in group 2, so a unit of one can work at the other's
// border), player 1 (and 2) with task managers that the players table frees, worker units
// placed at tile centres, tasks queued and assigned as seeking would, and the group step at
// the groups' fixed step. Each test process works in a temporary directory of its own with the
// default class default objects.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "game/behaviour.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/brimlet.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/task/task.h"
#include "game/task/task_assign.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace behaviour_tests {

using test_support::LogCapture;

// The groups' fixed step, as the group thread passes it.
inline constexpr f32 STEP = f32(1.0 / 240.0);

inline void enter_behaviour_test_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    test_support::enter_program_directory("brimlets-behaviour");
    register_item_cdos();
    register_entity_cdos();
    register_block_cdos();
}

// The centre of the tile in world units.
inline world_pos tile_centre(world_tile tile) {
    return world_pos(f32(tile.x * TILE_SIZE) + 16.0f, f32(tile.y * TILE_SIZE) + 16.0f);
}

// The live world stacks lying on the tile, in slot order.
inline std::vector<ItemStack> world_stacks_at(world_tile tile) {
    std::lock_guard lock(item_pools_mutex);
    std::vector<ItemStack> out;
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return out;
    for (const ItemSlot& slot : group->world_item_slots.slots)
        if (slot.pos == tile)
            if (const ItemStack* stack = get_item(slot.stack_id)) out.push_back(*stack);
    return out;
}

class BehaviourWorld : public ::testing::Test {
protected:
    void SetUp() override {
        enter_behaviour_test_directory();
        test_support::reset_test_world();
        recipe_list.clear();
        first = &test_support::activate_group(1);
        second = &test_support::activate_group(2);
        west = test_support::add_test_chunk({0, 0}, first);   // tiles (0..31, 0..31)
        east = test_support::add_test_chunk({1, 0}, second);  // tiles (32..63, 0..31)
        for (u64 id : {1, 2}) {
            Player record;
            record.id = id;
            record.task_manager = create_task_manager();
            put_player(record);
        }
        manager = get_player(1)->task_manager;
    }
    void TearDown() override {
        recipe_list.clear();
        test_support::reset_test_world();
    }

    // A worker unit of the owner at the tile's centre, in the group of the tile's chunk.
    Brimlet* place_unit(u64 id, world_tile tile, player_id owner = 1) {
        ChunkGroup* group = get_chunk_group(tile);
        EXPECT_NE(group, nullptr);
        Brimlet record;
        record.id = id;
        record.owner_id = owner;
        record.p = tile_centre(tile);
        record.target_p = record.p;
        Brimlet* stored = entity_storage_add(group->entities, record);
        register_entity_in_group(id, group);
        return stored;
    }

    // A root task of player 1 at the location, queued.
    template <class K>
    K* queue_root(world_tile location, K record = K{}) {
        init_task(record, 1, 0);
        record.location = location;
        return task_add_root(*manager, record);
    }
    // The task given to the unit as seeking gives it (ASSIGNED; the unit's next step starts it).
    static void assign(Task* task, Brimlet* unit) { ASSERT_TRUE(task_assign(task, unit)); }

    // n steps of the group, as its thread runs them.
    static void step(ChunkGroup& group, s64 n = 1) {
        for (s64 i = 0; i < n; ++i) update_chunk_group(group, STEP);
    }

    ChunkGroup* first = nullptr;
    ChunkGroup* second = nullptr;
    Chunk* west = nullptr;
    Chunk* east = nullptr;
    TaskManager* manager = nullptr;  // player 1's
};

}  // namespace behaviour_tests
