/*
 * Turns a spiral index into a chunk key, tests that key and records accepted claims. The tests
 * read both tables, so a stored claim narrows the choice of later candidates. remember_chunk_claim
 * changes the tables and the next index together, while clear_chunk_claims empties all three but
 * leaves the owners already written into chunk records.
 */
#include "game/home_claims.h"

#include <algorithm>
#include <cmath>

#include "game/chunk.h"

std::unordered_map<player_id, ChunkClaim> home_claims_by_player;
std::unordered_map<chunk_key, ChunkClaim> chunk_claims_by_key;
s64 next_home_spiral_index = 0;

// Both branches lean on the cast cutting towards zero: -2.5 gives 0.5 + 2.5 = 3, then -3.
s64 home_claim_round(f32 x) {
    if (x >= 0) return s64(x + 0.5f);
    return -s64(0.5f - x);
}

chunk_key home_claim_candidate(s64 index) {
    f32 root = f32(std::sqrt(f64(f32(std::max<s64>(index, 0)))));
    f32 radius = 20.0f + 7.0f * root;
    f32 angle = f32(index) * HOME_CLAIM_SPIRAL_ANGLE;
    f32 cosine = f32(std::cos(f64(angle)));
    f32 sine = f32(std::sin(f64(angle)));
    return chunk_key(home_claim_round(radius * cosine), home_claim_round(radius * sine));
}

bool chunk_intersects_reserved_home_center(chunk_key key) {
    // Clamping 0 to the chunk's span of tiles gives the tile nearest the centre, or 0 itself when
    // the span holds it.
    auto nearest = [](s64 k) { return std::clamp<s64>(0, k * CHUNK_TILES, k * CHUNK_TILES + CHUNK_TILES - 1); };
    f32 nx = f32(nearest(key.x));
    f32 ny = f32(nearest(key.y));
    return nx * nx + ny * ny <= HOME_CLAIM_RESERVED_RADIUS_SQUARED;
}

bool chunk_too_close_to_existing_home_claim(chunk_key key) {
    for (const auto& [player, claim] : home_claims_by_player) {
        s64 dx = claim.key.x - key.x;
        s64 dy = claim.key.y - key.y;
        // The test is strict, so homes exactly 7 chunks apart are allowed.
        if (dx * dx + dy * dy < HOME_CLAIM_MIN_SPACING_SQUARED) return true;
    }
    return false;
}

bool chunk_home_claim_candidate_valid(chunk_key key) {
    if (chunk_intersects_reserved_home_center(key)) return false;
    if (chunk_claims_by_key.contains(key)) return false;
    return !chunk_too_close_to_existing_home_claim(key);
}

void remember_chunk_claim(const ChunkClaim& claim) {
    home_claims_by_player.insert_or_assign(claim.owner_id, claim);
    chunk_claims_by_key.insert_or_assign(claim.key, claim);
    if (claim.spiral_index >= next_home_spiral_index) next_home_spiral_index = claim.spiral_index + 1;
    if (Chunk* chunk = get_chunk(claim.key)) chunk->owner_id = claim.owner_id;
}

const ChunkClaim* get_home_claim(player_id player) {
    auto it = home_claims_by_player.find(player);
    return it == home_claims_by_player.end() ? nullptr : &it->second;
}

void clear_chunk_claims() {
    home_claims_by_player.clear();
    chunk_claims_by_key.clear();
    next_home_spiral_index = 0;
}
