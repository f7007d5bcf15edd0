#include "game/server/starter_state.h"

std::vector<PendingStarterState> pending_starter_states;

// The claims and the starter state come with the logins.
HomeClaim allocate_home_chunk_claim(player_id player) {
    if (const ChunkClaim* claim = get_home_claim(player)) return {*claim, true};
    return {};
}
bool ensure_player_home_claim_and_starter_state(player_id) { return false; }
void queue_starter_state_if_needed(player_id, chunk_key) {}
void process_pending_starter_states() {}
void clear_pending_starter_states() { pending_starter_states.clear(); }
StarterTile find_starter_spawn_tile_near_home(chunk_key) { return {}; }
StarterTile find_traversable_tile_in_ready_chunk(chunk_key) { return {}; }
bool issue_starter_state_if_possible(player_id, chunk_key) { return false; }
bool issue_starting_bundle_if_needed(player_id, world_tile) { return false; }
