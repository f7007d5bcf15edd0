// A new player's home chunk and first things: the claim of the home chunk at the first login,
// then, once the home area is generated, the first worker unit on a traversable tile near the
// home's centre and the starting bundle (1000 Gold and an Axe). Main thread.
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/coordinates.h"
#include "game/home_claims.h"

// What an attempt spawned. An attempt that fails after a spawn leaves the spawned object in the
// world; its id is kept so that the next attempt uses it instead of spawning another (0: not
// spawned yet, or spawned and gone since).
struct StarterSpawns {
    entity_id unit;
    item_id gold;
    item_id axe;
};
// A starter state not yet issued.
struct PendingStarterState {
    player_id player;
    chunk_key home;
    StarterSpawns spawned;
};
// At most one entry per player.
extern std::vector<PendingStarterState> pending_starter_states;

struct HomeClaim {
    ChunkClaim claim;
    bool ok = false;
};
// The player's claim, or a newly found, stored and remembered one.
HomeClaim allocate_home_chunk_claim(player_id player);

// At login: the home claim, and the starter state queued unless already pending.
bool ensure_player_home_claim_and_starter_state(player_id player);
void queue_starter_state_if_needed(player_id player, chunk_key home);
// Once per frame: tries every pending starter state and drops those that are done.
void process_pending_starter_states();
// Empties the pending starter states (the start-up load, the world reset).
void clear_pending_starter_states();

struct StarterTile {
    world_tile tile;
    bool ok = false;
};
// The home chunk's traversable tile nearest its centre, else one of the chunk rings around it,
// ring by ring; not ok while a chunk on the way is not READY (generation is asked for).
StarterTile find_starter_spawn_tile_near_home(chunk_key home);
StarterTile find_traversable_tile_in_ready_chunk(chunk_key key);
// The player's pending entry is used (and its spawned ids kept) when there is one.
bool issue_starter_state_if_possible(player_id player, chunk_key home);
// Sets the outbox's issue_starting_bundle_if_needed (1000 Gold and one Axe at the tile, once
// per account; the pending entry's spawned stacks are used when there is one) to this module's.
struct WorldOutbox;
void fill_starter_outbox(WorldOutbox& outbox);
