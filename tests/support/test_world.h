// The world of the tests that run world rules without the server: reset through the same
// procedures the debug world reset uses, so that a test starts from the state a live server
// reaches, and nothing is reset by hand.
#pragma once

#include "game/chunk.h"
#include "game/object_storage.h"

namespace test_support {

// The tile map record (chunks, registries, groups and their contents; the group ids as
// init_tilemap gives them), the world's id counters, the dirty queues, the players and the
// stockpiles, the chunk subscriptions, the pending snapshots, the packet queue, the home claims,
// the pending starter states and the player contracts back to their start. The chunk-group
// threads must not be running.
void reset_test_world();

// The group with the id (1..8), marked active and appended to the active groups.
ChunkGroup& activate_group(u64 id);

// A resident chunk in the state with every tile `fill`, put into the group unless none is given
// (bypassing the group choice rule).
Chunk* add_test_chunk(chunk_key key, ChunkGroup* group,
                      ChunkGenerationState state = ChunkGenerationState::READY,
                      TILE_TYPE fill = TILE_TYPE::GRASS);

// A block of the kind with the id, owner and tile stored in the chunk and registered there, every
// other member its kind's default.
template <class K>
K* add_test_block(Chunk* chunk, u64 id, world_tile pos, player_id owner = 0) {
    K record;
    record.id = id;
    record.owner_id = owner;
    record.pos = pos;
    K* stored = block_storage_add(chunk->blocks, record);
    register_block_in_chunk(stored->id, chunk);
    return stored;
}

}  // namespace test_support
