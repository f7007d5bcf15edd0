#include "game/server/account_rows.h"

// The account rows come with the logins.
DbCreateUser db_create_user(DbState&, std::string_view) { return {false, 0, "accounts: not built yet"}; }
DbAccounts db_read_accounts(DbState&) { return {true, {}, {}}; }
DbBundleIssued db_starting_bundle_issued(DbState&, player_id) { return {false, false, "starting bundle player not found"}; }
DbResult db_mark_starting_bundle_issued(DbState&, player_id) { return {false, "accounts: not built yet"}; }
DbResult db_insert_chunk_claim(DbState&, const ChunkClaim&) { return {false, "accounts: not built yet"}; }
DbChunkClaims db_read_chunk_claims(DbState&) { return {true, {}, {}}; }
DbResult db_update_player_camera_position(DbState&, player_id, vec2) { return {false, "accounts: not built yet"}; }
