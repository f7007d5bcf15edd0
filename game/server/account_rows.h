// The rows of a player account: the users row with its subscriptions row, the home chunk claim,
// the starting-bundle flag and the stored camera position. None of these writes is deferred to
// the frame flush: while pipelined it joins the current batch at once. Main thread, main
// connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/home_claims.h"
#include "game/outbox.h"

struct DbState;

// One users row as the start-up load reads it (texts owned: a stored name is never cut).
struct Account {
    u64 id = 0;
    std::string username;
    std::string password;
    u32 colour = 0;  // packed RGBA, red in the top byte
    std::string first_name;
    std::string last_name;
    std::string email;
    s64 created = 0;  // microseconds since 2000-01-01 00:00 UTC
    f32 camera_x = 0;
    f32 camera_y = 0;
    bool camera_position_set = false;
};

struct [[nodiscard]] DbCreateUser {
    bool ok = false;
    player_id id;  // 0 after a synchronous failure
    std::string error;
};
struct [[nodiscard]] DbAccounts {
    bool ok = false;
    std::vector<Account> accounts;
    std::string error;
};
struct [[nodiscard]] DbBundleIssued {
    bool ok = false;
    bool issued = false;
    std::string error;
};
struct [[nodiscard]] DbChunkClaims {
    bool ok = false;
    std::vector<ChunkClaim> claims;  // ordered by spiral index
    std::string error;
};

DbCreateUser db_create_user(DbState& state, std::string_view username);
DbAccounts db_read_accounts(DbState& state);
DbBundleIssued db_starting_bundle_issued(DbState& state, player_id player);
DbResult db_mark_starting_bundle_issued(DbState& state, player_id player);
DbResult db_insert_chunk_claim(DbState& state, const ChunkClaim& claim);
DbChunkClaims db_read_chunk_claims(DbState& state);
DbResult db_update_player_camera_position(DbState& state, player_id player, vec2 position);
