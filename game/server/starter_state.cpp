/*
 * Gives a player a claimed home chunk and then a first unit, gold and an axe, retrying until
 * everything has succeeded. Login goes through ensure_player_home_claim_and_starter_state, which
 * stores the claim and queues an entry; process_pending_starter_states then tries the entries and
 * drops one when issue_starter_state returns true. Progress between attempts is held in two
 * places: the spawned ids in the pending entry, and the issued marker in the database. The marker
 * is written only after both stacks exist and have been sent, so a failure before it leads to
 * another attempt that reuses what is still live.
 */
#include "game/server/starter_state.h"

#include <mutex>

#include "definitions.h"
#include "engine/logger.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/entity.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/server/account_rows.h"
#include "game/server/chunk_generation.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/login.h"
#include "game/server/replication.h"
#include "game/server/rpc_events.h"
#include "game/task/task_notify.h"
#include "game/task/task_seek.h"

std::vector<PendingStarterState> pending_starter_states;

namespace {

constexpr s64 STARTER_BUNDLE_GOLD = 1000;
constexpr s64 STARTER_CHUNK_RING_LIMIT = 4;
// Ring 16 around centre tile 16 spans 0 to 32 on each axis; the search skips positions outside the
// chunk.
constexpr s64 STARTER_TILE_RING_LIMIT = 16;
constexpr s64 CHUNK_CENTRE_TILE = 16;

// The pointer goes into the vector itself, so it must not be kept across a push_back, pop_back or
// clear.
PendingStarterState* find_pending_starter_state(player_id player) {
    for (PendingStarterState& entry : pending_starter_states)
        if (entry.player == player) return &entry;
    return nullptr;
}

// Runs one database step inside a synchronous barrier while pipelined (directly otherwise).
// False when the barrier could not be entered or left; the barrier has logged why.
template <class Step>
bool under_barrier(std::string_view label, Step step) {
    DbSyncBarrier barrier(main_db, label);
    if (!barrier.ok()) return false;
    step();
    // True says only that the barrier was entered and left; whether the step itself succeeded has
    // to be read from what it captured.
    return barrier.end();
}

DbBundleIssued read_issued_marker(std::string_view label, player_id player) {
    DbBundleIssued read;
    // A barrier failure comes back as an empty result without error text. The callers log only a
    // non-empty error, so the barrier's own line is not doubled.
    if (!under_barrier(label, [&] { read = db_starting_bundle_issued(main_db, player); })) return {};
    return read;
}

// The id while its stack is still live; 0 otherwise, so that it is spawned again.
item_id live_item(item_id id) {
    if (id == 0) return 0;
    std::lock_guard lock(item_pools_mutex);
    return get_item(id) ? id : item_id(0);
}

// One stack of the bundle: the one an earlier attempt spawned while it is still live, else a new
// one; then its creation record. False when the spawn (logged with `failure_line`: player, tile,
// error) or the record failed.
template <class Spawn>
bool ensure_bundle_stack(item_id& held, std::string_view failure_line, player_id player, world_tile tile, Spawn spawn) {
    // An id whose stack has gone becomes 0 here, which leads to a fresh spawn below.
    held = live_item(held);
    if (held == 0) {
        ItemSpawnResult made = spawn();
        if (!made.ok) {
            log_error(TOPIC_ITEMS, failure_line, player, tile, made.error);
            return false;
        }
        held = made.id;
    }
    // Sent for a kept stack too, since the earlier attempt may have failed at exactly this step.
    // On failure the id stays in `held`, so the next attempt repeats the record without spawning
    // again.
    return send_replication_init_item_by_id(held, nullptr);
}

bool issue_starting_bundle(player_id player, world_tile tile, StarterSpawns& spawns) {
    DbBundleIssued issued = read_issued_marker("starting-bundle read", player);
    if (!issued.ok) {
        if (!issued.error.empty())
            log_error(TOPIC_DATABASE, "Starting bundle check failed for player %: %", player, issued.error);
        return false;
    }
    if (issued.issued) return true;

    if (!ensure_bundle_stack(spawns.gold, "Starting bundle Gold spawn failed for player % at %: %", player, tile,
                             [&] { return spawn_gold(player, tile, STARTER_BUNDLE_GOLD); }))
        return false;
    if (!ensure_bundle_stack(spawns.axe, "Starting bundle Axe spawn failed for player % at %: %", player, tile,
                             [&] { return spawn_axe(player, tile); }))
        return false;

    // The marker comes last: set earlier, a failed axe spawn would leave the player without an axe
    // for good, because later attempts return at the check above.
    DbResult marked = db_mark_starting_bundle_issued(main_db, player);
    if (!marked.ok) {
        log_error(TOPIC_DATABASE, "Starting bundle issuance marker failed for player %: %", player, marked.error);
        return false;
    }
    if (Player* record = get_player(player)) notify_idle_brimlet_of_new_task(*record);
    return true;
}

// Null for id 0, for an entity that is gone and for one of another type; the type check is what
// makes the cast valid.
Brimlet* live_brimlet(entity_id id) {
    if (id == 0) return nullptr;
    Entity* entity = get_entity(id);
    if (!entity || entity->entity_type != type_of<Brimlet>()) return nullptr;
    return static_cast<Brimlet*>(entity);
}

// Uses the same marker as the bundle, so once the bundle has been issued, also through the outbox,
// the starter state counts as done and no unit is spawned. Every false return leaves a queued
// entry in place for the next pass.
bool issue_starter_state(player_id player, chunk_key home, StarterSpawns& spawns) {
    DbBundleIssued issued = read_issued_marker("starter-state read", player);
    if (!issued.ok) {
        if (!issued.error.empty())
            log_error(TOPIC_DATABASE, "Starter state check failed for player %: %", player, issued.error);
        return false;
    }
    if (issued.issued) return true;

    StarterTile spawn = find_starter_spawn_tile_near_home(home);
    if (!spawn.ok) return false;
    world_pos centre = tile_middle_to_world(spawn.tile, 0);

    // A unit from an earlier attempt is kept while it lives, even if the tile found this time is a
    // different one.
    if (!live_brimlet(spawns.unit)) {
        EntitySpawnResult unit = spawn_entity_from_spec<Brimlet>(make_entity_spawn_spec<Brimlet>(player, centre, 0));
        if (!unit.ok) {
            log_error(TOPIC_CONTENT, "Starter Brimlet spawn failed for player % at %: %", player, spawn.tile,
                      unit.error);
            spawns.unit = 0;
            return false;
        }
        spawns.unit = unit.id;
    }
    (void)send_replication_init_entity_by_id(spawns.unit, nullptr);
    Player* record = get_player(player);
    if (record && record->peer) (void)send_replication_init_entity_by_id(spawns.unit, record->peer);

    // The camera and the task search wait for the bundle; if it fails, the unit's id is already
    // stored in `spawns` for the next attempt.
    if (!issue_starting_bundle(player, spawn.tile, spawns)) return false;

    (void)save_player_camera_position(player, centre);
    record = get_player(player);
    if (record && record->peer) send_rpc_camera_position_snapshot(record->peer, vec2(centre));

    if (Brimlet* unit = live_brimlet(spawns.unit)) brimlet_seek_task(*unit);
    return true;
}

}  // namespace

// Walks the spiral from next_home_spiral_index and takes the first valid candidate: starting at 7,
// with 7 invalid and 8 valid, the claim is stored with index 8. A player who already has a claim
// gets that one back with no database write.
HomeClaim allocate_home_chunk_claim(player_id player) {
    if (const ChunkClaim* claim = get_home_claim(player)) return {*claim, true};
    s64 first = next_home_spiral_index;
    for (s64 index = first; index < first + HOME_CLAIM_CANDIDATE_LIMIT; ++index) {
        chunk_key key = home_claim_candidate(index);
        if (!chunk_home_claim_candidate_valid(key)) continue;
        ChunkClaim claim{key, player, index};
        DbResult inserted = db_insert_chunk_claim(main_db, claim);
        if (!inserted.ok) {
            log_error(TOPIC_DATABASE, "Failed to persist home chunk claim owner=% key=% spiral_index=%: %", player,
                      key, index, inserted.error);
            // A failed insert ends the search instead of moving to the next candidate, and the
            // claim is not remembered, so memory holds no claim that the database refused.
            return {};
        }
        remember_chunk_claim(claim);
        log_info(TOPIC_CONTENT, "Claimed home chunk % for player % at spiral index %.", key, player, index);
        return {claim, true};
    }
    log_error(TOPIC_CONTENT, "Could not find a valid home chunk claim for player % after % candidates.", player,
              HOME_CLAIM_CANDIDATE_LIMIT);
    return {};
}

bool ensure_player_home_claim_and_starter_state(player_id player) {
    HomeClaim home;
    if (!under_barrier("home chunk claim", [&] { home = allocate_home_chunk_claim(player); })) return false;
    if (!home.ok) return false;
    // Reached at later logins as well; for a player already served, the first attempt finds the
    // marker and drops the entry.
    queue_starter_state_if_needed(player, home.claim.key);
    return true;
}

void queue_starter_state_if_needed(player_id player, chunk_key home) {
    if (find_pending_starter_state(player)) return;
    pending_starter_states.push_back({player, home, {}});
    (void)ensure_server_chunk_generation(home, player, true);
}

void process_pending_starter_states() {
    size_t index = 0;
    while (index < pending_starter_states.size()) {
        // A reference into the vector, so nothing called during the attempt may add to or clear
        // the pending list.
        PendingStarterState& entry = pending_starter_states[index];
        if (issue_starter_state(entry.player, entry.home, entry.spawned)) {
            // The last entry fills the gap and the index stays, so the moved entry is tried in
            // this same pass. With A, B, C and A done, the order becomes C, then B.
            entry = pending_starter_states.back();
            pending_starter_states.pop_back();
        } else {
            ++index;
        }
    }
}

void clear_pending_starter_states() { pending_starter_states.clear(); }

StarterTile find_traversable_tile_in_ready_chunk(chunk_key key) {
    const Chunk* chunk = get_chunk(key);
    if (!chunk || !chunk_is_ready(chunk)) return {};
    constexpr s64 c = CHUNK_CENTRE_TILE;
    // Searches square rings outwards from the centre: ring 0 is tile (16, 16), ring 1 its eight
    // neighbours starting at (15, 15), row by row. The first GRASS tile wins, so nearness is
    // counted in rings, not in straight distance.
    for (s64 r = 0; r <= STARTER_TILE_RING_LIMIT; ++r) {
        for (s64 y = c - r; y <= c + r; ++y) {
            for (s64 x = c - r; x <= c + r; ++x) {
                bool border = r == 0 || x == c - r || x == c + r || y == c - r || y == c + r;
                if (!border || x < 0 || y < 0 || x >= CHUNK_TILES || y >= CHUNK_TILES) continue;
                if (chunk->tiles[x + CHUNK_TILES * y] != TILE_TYPE::GRASS) continue;
                return {world_tile(key.x * CHUNK_TILES + x, key.y * CHUNK_TILES + y), true};
            }
        }
    }
    return {};
}

StarterTile find_starter_spawn_tile_near_home(chunk_key home) {
    if (StarterTile tile = find_traversable_tile_in_ready_chunk(home); tile.ok) return tile;
    // A home that is not READY yet may still have GRASS of its own. Its ring is asked for
    // meanwhile, but none of the ring's tiles is taken before the home is known to have none:
    // a ring that generated faster would put the unit outside its home.
    const bool home_ready = chunk_is_ready(get_chunk(home));
    for (s64 r = 1; r <= STARTER_CHUNK_RING_LIMIT; ++r) {
        // With a home that is not READY this starts true, so ring 1 is requested and the function
        // then returns without going on to ring 2.
        bool incomplete = !home_ready;
        for (s64 cy = home.y - r; cy <= home.y + r; ++cy) {
            for (s64 cx = home.x - r; cx <= home.x + r; ++cx) {
                // Keeps only the ring's border, 8 chunks for r = 1 and 16 for r = 2; the inner
                // chunks were covered by the smaller rings.
                if (cx != home.x - r && cx != home.x + r && cy != home.y - r && cy != home.y + r) continue;
                chunk_key key(cx, cy);
                Chunk* chunk = ensure_server_chunk_generation(key, 0, false);
                if (!chunk || !chunk_is_ready(chunk)) {
                    incomplete = true;
                    continue;
                }
                if (!home_ready) continue;
                // A tile in a READY chunk is taken at once, even if other chunks of the same ring
                // are still being generated.
                if (StarterTile tile = find_traversable_tile_in_ready_chunk(key); tile.ok) return tile;
            }
        }
        // An unfinished ring stops the search, so a farther ring cannot win over a nearer one that
        // may still turn out to have GRASS.
        if (incomplete) return {};
    }
    // All 80 chunks of the four rings are READY and have no GRASS; the caller sees the same result
    // as for unfinished generation.
    return {};
}

bool issue_starter_state_if_possible(player_id player, chunk_key home) {
    StarterSpawns unkept;
    PendingStarterState* entry = find_pending_starter_state(player);
    // With a pending entry, whatever this attempt spawns is recorded there for the queue to
    // continue from. Success does not remove the entry; the next pass does, on finding the marker.
    return issue_starter_state(player, home, entry ? entry->spawned : unkept);
}

namespace {

// The world's form (game/outbox.h): the spawn-unit command gives the bundle where its unit went.
bool starting_bundle_if_needed(player_id player, world_tile tile) {
    StarterSpawns unkept;
    PendingStarterState* entry = find_pending_starter_state(player);
    return issue_starting_bundle(player, tile, entry ? entry->spawned : unkept);
}

}  // namespace

void fill_starter_outbox(WorldOutbox& outbox) { outbox.issue_starting_bundle_if_needed = starting_bundle_if_needed; }
