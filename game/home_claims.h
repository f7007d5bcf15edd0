// Home chunk claims: every player owns one home chunk, found on a sunflower spiral around the
// world centre the first time the player logs in, and never released. A claim makes the player
// the owner of that chunk. This is the world's side: the claim records, the two tables, the
// spiral and the tests a candidate must pass. Finding and storing a new claim is the server's
// (game/server/starter_state.h). Main thread.
#pragma once

#include <unordered_map>

#include "engine/types.h"
#include "game/coordinates.h"

struct ChunkClaim {
    chunk_key key;
    player_id owner_id;
    s64 spiral_index = 0;
    bool operator==(const ChunkClaim&) const = default;
};

// Every claim is in both tables with equal contents.
extern std::unordered_map<player_id, ChunkClaim> home_claims_by_player;
extern std::unordered_map<chunk_key, ChunkClaim> chunk_claims_by_key;
// One more than the largest spiral index remembered; 0 while none is.
extern s64 next_home_spiral_index;

inline constexpr f32 HOME_CLAIM_SPIRAL_ANGLE = 2.3999631f;  // the golden angle as a 32-bit float
inline constexpr f32 HOME_CLAIM_RESERVED_RADIUS_SQUARED = 369664.0f;  // 608 tiles around (0, 0)
inline constexpr s64 HOME_CLAIM_MIN_SPACING_SQUARED = 49;  // in chunks, to every other home
inline constexpr s64 HOME_CLAIM_CANDIDATE_LIMIT = 100000;

// The spiral position of an index: radius 20 + 7 sqrt(index) chunks at index times the angle,
// every step in 32-bit floats (the square root, cosine and sine in 64 bits, narrowed).
chunk_key home_claim_candidate(s64 index);
// Half away from zero, in 32-bit arithmetic.
s64 home_claim_round(f32 x);
// Not touching the reserved disc, not claimed, not too close to another home.
bool chunk_home_claim_candidate_valid(chunk_key key);
bool chunk_intersects_reserved_home_center(chunk_key key);
bool chunk_too_close_to_existing_home_claim(chunk_key key);

// Enters a claim into both tables (replacing entries), raises the next spiral index past it and
// makes the claimant the owner of the chunk's record when it exists.
void remember_chunk_claim(const ChunkClaim& claim);
// The player's claim, or null.
const ChunkClaim* get_home_claim(player_id player);
// Empties both tables and sets the next spiral index to 0 (the start-up load, the world reset).
void clear_chunk_claims();
