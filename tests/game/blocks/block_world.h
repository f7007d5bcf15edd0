// A small world for the block tests: an active chunk group with READY all-grass chunks at
// (0, 0) and (-1, -1), helpers for chunks in other states, tiles, workshop stock and the stacks
// lying on a tile, and a capture of the lines logged on the test's thread. Each test process
// works in a temporary directory of its own, so the recipe file it writes is its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "game/block/block_lookup.h"
#include "game/block/workshop.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/recipe.h"
#include "game/server/database.h"
#include "game/server/database_dirty.h"
#include "game/server/database_pipeline.h"
#include "game/server/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace block_tests {

using test_support::LogCapture;

inline void enter_test_directory() { test_support::enter_program_directory("brimlets-blocks"); }

inline void reset_block_world() {
    test_support::reset_test_world();
    recipe_list.clear();
}

// The lines that contain the text.
inline std::vector<std::string> containing(const std::vector<std::string>& lines, std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

class BlockWorld : public ::testing::Test {
protected:
    void SetUp() override {
        enter_test_directory();
        reset_block_world();
        set_item_pool_whole_validation(true);
        group = &activate(1);
        c00 = add_chunk(chunk_key(0, 0), group);    // tiles (0..31, 0..31)
        cmm = add_chunk(chunk_key(-1, -1), group);  // tiles (-32..-1, -32..-1)
    }
    void TearDown() override { reset_block_world(); }

    static ChunkGroup& activate(u64 id) { return test_support::activate_group(id); }
    // A resident all-grass chunk in the state, in the group unless none is given.
    static Chunk* add_chunk(chunk_key key, ChunkGroup* in_group,
                            ChunkGenerationState state = ChunkGenerationState::READY) {
        return test_support::add_test_chunk(key, in_group, state);
    }
    static void set_tile(world_tile tile, TILE_TYPE type) {
        Chunk* chunk = get_chunk(tile);
        local_tile local = world_tile_to_chunk_tile(tile, 0);
        chunk->tiles[local.x + CHUNK_TILES * local.y] = type;
    }

    // The live world stacks lying on the tile, in slot order.
    std::vector<ItemStack> world_stacks_at(world_tile tile) const {
        std::lock_guard lock(item_pools_mutex);
        std::vector<ItemStack> out;
        for (const ItemSlot& slot : group->world_item_slots.slots)
            if (slot.pos == tile)
                if (const ItemStack* stack = get_item(slot.stack_id)) out.push_back(*stack);
        return out;
    }
    // A new stack in the workshop's stock; its id.
    static item_id stock(Workshop& workshop, Type kind, s64 count, player_id owner = 0) {
        ItemSpawnResult result = attach_item_to_owner(make_workshop_owner(workshop.id),
                                                      create_item_stack(kind, count, 0, owner), workshop.pos, false);
        EXPECT_TRUE(result.ok);
        return result.id;
    }
    static s64 stock_of(Workshop& workshop, Type kind) {
        std::lock_guard lock(item_pools_mutex);
        return sum_items_of_type_in_storage(&workshop.item_slots, kind);
    }

    ChunkGroup* group = nullptr;
    Chunk* c00 = nullptr;
    Chunk* cmm = nullptr;
};

}  // namespace block_tests
