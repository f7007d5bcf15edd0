/*
 * Turns account operations into parameterised PostgreSQL statements and decodes the binary replies
 * into the plain structs of the header. Writes bind their values in placeholder order and go
 * through db_write_row, or for the bundle flag through db_send_or_exec_params, so that they can
 * join an active pipeline. Reads run at once on the connection in DbState, find columns by name,
 * and clear the result before they return. Failures come back as ok = false; for a write sent
 * while pipelined, ok means queued and not yet stored.
 */
#include "game/server/account_rows.h"

#include <cstring>

#include "engine/format.h"
#include "game/id_counters.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"

namespace {

// One statement inserts both rows, so they appear together or not at all. $1 is used twice, as the
// subscription's id and as the user's subscription_id, so the link needs no read back. The outer
// INSERT never mentions new_subscription; PostgreSQL still runs a data-modifying WITH to its end.
constexpr const char* CREATE_USER_SQL =
    "WITH new_subscription AS (INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
    "VALUES ($1, '', '', 'active')) INSERT INTO users (id, username, password, firstname, lastname, email, "
    "subscription_id) VALUES ($2, $3, '', '', '', '', $1)";
constexpr const char* READ_ACCOUNTS_SQL = "SELECT * FROM users";
// The flag goes through int because PostgreSQL has no direct cast from boolean to int8; the reader
// can then decode 0 or 1 with the int8 helper.
constexpr const char* BUNDLE_ISSUED_SQL =
    "SELECT starting_bundle_issued::int::int8 AS issued FROM users WHERE id = $1";
constexpr const char* MARK_BUNDLE_SQL = "UPDATE users SET starting_bundle_issued = true WHERE id = $1";
constexpr const char* INSERT_CLAIM_SQL =
    "INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES ($1, $2, $3, $4)";
// The ORDER BY is what gives DbChunkClaims its order: the reader appends rows as they arrive and
// does not sort.
constexpr const char* READ_CLAIMS_SQL =
    "SELECT x, y, owner_id, spiral_index FROM chunk_claims ORDER BY spiral_index";
// The flag is set together with the coordinates, so a camera stored at 0, 0 can be told from one
// that was never stored.
constexpr const char* UPDATE_CAMERA_SQL =
    "UPDATE users SET camera_x = $1, camera_y = $2, camera_position_set = true WHERE id = $3";

// The row writers' statement (db_write_row): queued into the frame batch while pipelined, else
// run now with its finish line.
DbResult write_row(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                   std::string_view table, u64 object_id, f64 start, std::string_view finish_extra = {}) {
    DbRowWrite written = db_write_row(state, sql, params, operation, table, object_id, 1, start, finish_extra);
    // The deferred member is dropped here, since account writes are not left for the frame flush.
    return {written.ok, std::move(written.error)};
}

// A synchronous binary read; null (with the error text set) unless the rows arrived.
PGresult* run_read(DbState& state, const char* sql, const DbParams* params, std::string_view table,
                   std::string& error) {
    // Both branches ask for binary results, which the cell helpers below depend on: they read raw
    // bytes, not digits.
    PGresult* result = params ? PQexecParams(state.connection, sql, params->count, params->types, params->values,
                                             params->lengths, params->formats, DB_FORMAT_BINARY)
                              : PQexecParams(state.connection, sql, 0, nullptr, nullptr, nullptr, nullptr,
                                             DB_FORMAT_BINARY);
    // A SELECT that matches nothing also has the status PGRES_TUPLES_OK, so a caller that needs a
    // row must check PQntuples itself.
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    if (check.ok) return result;
    // A failed result is released here, so a null return leaves nothing to clear; a non-null
    // result belongs to the caller, who must PQclear it.
    if (result) PQclear(result);
    error = std::move(check.error);
    return nullptr;
}

// Binary cells; a missing column or a value of another width reads as zero or empty.
std::string text_cell(const PGresult* result, int row, int column) {
    // PQfnumber gives -1 for a name the result lacks, hence the column test in each helper. The
    // text is copied because PQclear frees the cell.
    if (column < 0 || PQgetisnull(result, row, column)) return {};
    return std::string(PQgetvalue(result, row, column), size_t(PQgetlength(result, row, column)));
}
s64 int8_cell(const PGresult* result, int row, int column) {
    return column < 0 ? 0 : db_int8_value(result, row, column);
}
u32 int4_cell(const PGresult* result, int row, int column) {
    // The width test guards the four byte reads below: an eight-byte value reads as 0 instead of
    // as its upper half.
    if (column < 0 || PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 4) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
    // Binary integers arrive highest byte first: 00 00 01 02 gives 258. Each byte is widened to
    // u32 before its shift, so a top byte above 127 does not shift into a sign bit.
    return u32(bytes[0]) << 24 | u32(bytes[1]) << 16 | u32(bytes[2]) << 8 | u32(bytes[3]);
}
f32 float4_cell(const PGresult* result, int row, int column) {
    return column < 0 ? 0.0f : db_float4_value(result, row, column);
}
bool bool_cell(const PGresult* result, int row, int column) {
    // A binary boolean is one byte, 0 or 1, so a test against zero is enough. In text format it
    // would not be, as the letter f is non-zero too.
    if (column < 0 || PQgetisnull(result, row, column) || PQgetlength(result, row, column) < 1) return false;
    return PQgetvalue(result, row, column)[0] != 0;
}

}  // namespace

DbCreateUser db_create_user(DbState& state, std::string_view username) {
    f64 start = db_log_begin("create", "users", "INSERT subscription + user", format("username=%", username));
    // Both ids are spent even when the insert fails: a later account never reuses them.
    player_id id = allocate_player_id();
    s64 subscription = allocate_subscription_id();
    DbParams params;
    params.add_int8(subscription);
    params.add_u64(id);
    params.add_text(username);
    // A queued insert's fate is known only when its batch settles.
    DbResult created = write_row(state, CREATE_USER_SQL, params, "create", "users", id, start, format("id=%", id));
    // The allocated id is withheld on failure, so the caller gets 0 and not the id of an account
    // that was not created.
    if (!created.ok) return {false, 0, std::move(created.error)};
    return {true, id, {}};
}

DbAccounts db_read_accounts(DbState& state) {
    f64 start = db_log_begin("read", "users", READ_ACCOUNTS_SQL, "");
    DbAccounts read;
    PGresult* result = run_read(state, READ_ACCOUNTS_SQL, nullptr, "users", read.error);
    if (!result) return read;
    // SELECT * returns columns in table order, so positions are looked up by name, once for all
    // rows. A missing column leaves its field empty or zero instead of failing the load.
    const int id = PQfnumber(result, "id");
    const int username = PQfnumber(result, "username");
    const int password = PQfnumber(result, "password");
    const int colour = PQfnumber(result, "colour");
    const int first_name = PQfnumber(result, "firstname");
    const int last_name = PQfnumber(result, "lastname");
    const int email = PQfnumber(result, "email");
    const int created = PQfnumber(result, "created");
    const int camera_x = PQfnumber(result, "camera_x");
    const int camera_y = PQfnumber(result, "camera_y");
    const int camera_set = PQfnumber(result, "camera_position_set");
    int rows = PQntuples(result);
    read.accounts.reserve(size_t(rows));
    for (int row = 0; row < rows; ++row) {
        s64 account_id = int8_cell(result, row, id);
        // The server never stores a negative id; such a row names no player.
        if (account_id < 0) continue;
        Account& account = read.accounts.emplace_back();
        account.id = u64(account_id);
        account.username = text_cell(result, row, username);
        account.password = text_cell(result, row, password);
        account.colour = int4_cell(result, row, colour);
        account.first_name = text_cell(result, row, first_name);
        account.last_name = text_cell(result, row, last_name);
        account.email = text_cell(result, row, email);
        account.created = int8_cell(result, row, created);
        account.camera_x = float4_cell(result, row, camera_x);
        account.camera_y = float4_cell(result, row, camera_y);
        account.camera_position_set = bool_cell(result, row, camera_set);
    }
    PQclear(result);
    // The logged count is that of the rows received; rows skipped for a negative id are included,
    // so it can exceed accounts.size().
    db_log_finish("read", "users", rows, "", start);
    read.ok = true;
    return read;
}

DbBundleIssued db_starting_bundle_issued(DbState& state, player_id player) {
    DbParams params;
    params.add_u64(player);
    DbBundleIssued read;
    PGresult* result = run_read(state, BUNDLE_ISSUED_SQL, &params, "users.starting_bundle", read.error);
    if (!result) return read;
    // An unknown player yields zero rows, which run_read accepts as success. Turning that into an
    // error keeps "no such player" apart from "not issued yet", which is ok with issued false.
    if (PQntuples(result) != 1) {
        PQclear(result);
        read.error = "starting bundle player not found";
        return read;
    }
    read.issued = int8_cell(result, 0, PQfnumber(result, "issued")) != 0;
    read.ok = true;
    PQclear(result);
    return read;
}

DbResult db_mark_starting_bundle_issued(DbState& state, player_id player) {
    DbParams params;
    params.add_u64(player);
    DbResult written = db_send_or_exec_params(state, MARK_BUNDLE_SQL, params, "update", "users.starting_bundle", player);
    // While pipelined the error text is emptied whatever ok says, so callers must judge by ok and
    // not by an empty error.
    if (state.pipeline_active) written.error.clear();
    return written;
}

DbResult db_insert_chunk_claim(DbState& state, const ChunkClaim& claim) {
    f64 start = db_log_begin("create", "chunk_claims", INSERT_CLAIM_SQL,
                             format("owner=% key=% spiral_index=%", claim.owner_id, claim.key, claim.spiral_index));
    DbParams params;
    params.add_int8(claim.key.x);
    params.add_int8(claim.key.y);
    params.add_u64(claim.owner_id);
    params.add_int8(claim.spiral_index);
    return write_row(state, INSERT_CLAIM_SQL, params, "create", "chunk_claims", claim.owner_id, start);
}

DbChunkClaims db_read_chunk_claims(DbState& state) {
    f64 start = db_log_begin("read", "chunk_claims", READ_CLAIMS_SQL, "");
    DbChunkClaims read;
    PGresult* result = run_read(state, READ_CLAIMS_SQL, nullptr, "chunk_claims", read.error);
    if (!result) return read;
    const int x = PQfnumber(result, "x");
    const int y = PQfnumber(result, "y");
    const int owner = PQfnumber(result, "owner_id");
    const int spiral_index = PQfnumber(result, "spiral_index");
    int rows = PQntuples(result);
    read.claims.reserve(size_t(rows));
    for (int row = 0; row < rows; ++row) {
        s64 owner_id = int8_cell(result, row, owner);
        // Tested while still signed: as a u64, -1 would become 18446744073709551615 and pass for a
        // huge owner id.
        if (owner_id < 0) continue;
        ChunkClaim& claim = read.claims.emplace_back();
        claim.key = chunk_key(int8_cell(result, row, x), int8_cell(result, row, y));
        claim.owner_id = player_id(u64(owner_id));
        claim.spiral_index = int8_cell(result, row, spiral_index);
    }
    PQclear(result);
    db_log_finish("read", "chunk_claims", rows, "", start);
    // An empty table ends here with ok true and no claims, whereas a failed read has returned
    // earlier with ok false and an error text.
    read.ok = true;
    return read;
}

DbResult db_update_player_camera_position(DbState& state, player_id player, vec2 position) {
    f64 start = db_log_begin("update", "users.camera", UPDATE_CAMERA_SQL, format("owner=% pos=%", player, position));
    DbParams params;
    // Parameters follow the UPDATE: the coordinates are $1 and $2, and the player that selects the
    // row comes last as $3.
    params.add_float4(position.x);
    params.add_float4(position.y);
    params.add_u64(player);
    return write_row(state, UPDATE_CAMERA_SQL, params, "update", "users.camera", player, start);
}
