/*
 * Builds small worlds for tests out of global state. A reset comes first, then groups are
 * activated, and chunks can be linked to the reference that activation returns.
 */
#include "tests/support/test_world.h"

#include <algorithm>

#include "game/chunk_group.h"
#include "game/contracts.h"
#include "game/id_counters.h"
#include "game/player.h"
#include "game/stockpile.h"
#include "game/home_claims.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/starter_state.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/database_dirty.h"

namespace test_support {

void reset_test_world() {
    reset_tilemap_record();
    // Ids run one ahead of the array index, so groups[0] gets id 1; activate_group relies on this
    // when it indexes with id - 1.
    for (s32 i = 0; i < TILEMAP_GROUP_COUNT; ++i) tilemap.groups[i].id = chunk_group_id(u64(i + 1));
    reset_id_counters();
    (void)db_take_dirty_queues();
    clear_players();
    stockpiles_by_id.clear();
    clear_chunk_subscriptions();
    clear_pending_chunk_snapshots();
    clear_server_packet_queue();
    clear_chunk_claims();
    clear_pending_starter_states();
    player_contracts_by_id.clear();
    player_contract_persistence_enabled = true;
}

ChunkGroup& activate_group(u64 id) {
    ChunkGroup& group = tilemap.groups[id - 1];
    group.id = id;
    group.active = true;
    // Nothing checks for an existing entry, so activating id 3 twice lists groups[2] twice.
    tilemap.active_groups.push_back(&group);
    return group;
}

Chunk* add_test_chunk(chunk_key key, ChunkGroup* group, ChunkGenerationState state, TILE_TYPE fill) {
    Chunk* chunk = init_chunk(key);
    chunk->generation_state = state;
    std::fill(std::begin(chunk->tiles), std::end(chunk->tiles), fill);
    // Membership is stored on both sides and must agree: the chunk holds the group's pointer and
    // id, the group holds the chunk's key.
    if (group) {
        chunk->group = group;
        chunk->chunk_group = group->id;
        group->chunks.push_back(key);
    }
    return chunk;
}

}  // namespace test_support
