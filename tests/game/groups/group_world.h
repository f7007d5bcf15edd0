// A small world for the chunk-group tests: READY chunks filled with one tile type, given to
// groups by the real choice rule or by hand, animals and worker units placed in them, and a
// working directory of its own whose class default objects are known (a spawned cow has 70
// health, distinct from a generated cow's 100).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "definitions.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/entity/cow.h"
#include "game/entity/pig.h"
#include "game/id_counters.h"
#include "game/player.h"
#include "game/server/database.h"
#include "game/server/database_dirty.h"
#include "game/server/database_pipeline.h"
#include "game/server/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace group_tests {

inline constexpr s32 SPAWNED_COW_HEALTH = 70;

// Once per test program: a temporary working directory (removed at exit) with a Cow class
// default object of its own; the other kinds are written from their defaults.
inline void enter_group_test_directory() {
    static bool entered = false;
    if (entered) return;
    entered = true;
    test_support::enter_program_directory("brimlets-groups");
    std::filesystem::create_directories("data/CDO");
    std::ofstream("data/CDO/Cow.cdo") << "{\n\t\"health\": " << SPAWNED_COW_HEALTH << "\n}\n";
    register_entity_cdos();
}

// Everything back to the zero state, the group ids as init_tilemap gives them (the group
// threads must not be running).
inline void reset_group_world() { test_support::reset_test_world(); }

// A resident READY chunk whose every tile is `fill`; not in any group yet.
inline Chunk* make_ready_chunk(chunk_key key, TILE_TYPE fill = TILE_TYPE::GRASS) {
    return test_support::add_test_chunk(key, nullptr, ChunkGenerationState::READY, fill);
}

// A READY chunk given to a group by the choice rule.
inline Chunk* add_grouped_chunk(chunk_key key, TILE_TYPE fill = TILE_TYPE::GRASS) {
    Chunk* chunk = make_ready_chunk(key, fill);
    add_chunk_to_a_group_or_make_a_new_one(*chunk);
    return chunk;
}

// A READY chunk put into a given group (activated when needed), bypassing the choice rule.
inline Chunk* add_chunk_to(ChunkGroup& group, chunk_key key, TILE_TYPE fill = TILE_TYPE::GRASS) {
    if (!group.active) test_support::activate_group(u64(group.id));
    return test_support::add_test_chunk(key, &group, ChunkGenerationState::READY, fill);
}

inline ChunkGroup& group(u64 id) { return tilemap.groups[id - 1]; }

// The middle of a tile, in world units.
inline world_pos tile_middle(s64 x, s64 y) { return world_pos(f32(x * 32 + 16), f32(y * 32 + 16)); }

// A live record stored in the group and registered, without spawning (no class default object).
template <class K>
K* place(ChunkGroup& into, u64 id, world_pos p, player_id owner = 0) {
    K record;
    record.id = id;
    record.owner_id = owner;
    record.p = p;
    record.health = 100;
    record.lifecycle_state = ENTITY_STATE::NONE;
    K* stored = entity_storage_add(into.entities, record);
    register_entity_in_group(id, &into);
    return stored;
}

inline bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

inline void mark_destroyed(Entity& entity) {
    entity.lifecycle_state = entity.lifecycle_state | ENTITY_STATE::DESTROYED;
}

using test_support::LogCapture;

class GroupWorld : public ::testing::Test {
protected:
    void SetUp() override {
        enter_group_test_directory();
        reset_group_world();
    }
    void TearDown() override { reset_group_world(); }
};

}  // namespace group_tests
