/*
 * Saves player contracts with their terms to PostgreSQL and loads them all back. A save replaces
 * the terms rather than merging them, and runs the same sequence of statements whether a frame
 * batch is open or a transaction is started here. A load runs two queries: the first builds the
 * list of contracts, the second attaches each term row to its contract by binary search, so it
 * depends on the first query's order by id. A failure in either query yields no contracts at all.
 */
#include "game/server/contract_rows.h"

#include <algorithm>

#include "engine/format.h"
#include "game/server/database.h"

namespace {

// The numbers $1 to $6 match, by position, the order in which send_contract_statements adds its
// parameters, so the two must change together. On a known id the conflict branch rewrites the
// existing row, so saving a contract again makes no second one.
constexpr const char* UPSERT_CONTRACT_SQL =
    "INSERT INTO player_contracts(id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id) VALUES ($1, "
    "$2, $3, $4, $5, $6) ON CONFLICT (id) DO UPDATE SET liege_id = EXCLUDED.liege_id, vassal_id = "
    "EXCLUDED.vassal_id, proposed_by = EXCLUDED.proposed_by, status = EXCLUDED.status, supersedes_contract_id = "
    "EXCLUDED.supersedes_contract_id, updated = now()";
constexpr const char* DELETE_TERMS_SQL = "DELETE FROM player_contract_terms WHERE contract_id = $1";
constexpr const char* INSERT_TERM_SQL =
    "INSERT INTO player_contract_terms(contract_id, term_index, kind, value_a, value_b, text) VALUES ($1, $2, $3, "
    "$4, $5, $6)";
constexpr const char* READ_CONTRACTS_SQL =
    "SELECT id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id FROM player_contracts ORDER BY id";
constexpr const char* READ_TERMS_SQL =
    "SELECT contract_id, term_index, kind, value_a, value_b, text FROM player_contract_terms ORDER BY contract_id, "
    "term_index";

// One statement without parameters of the synchronous transaction around an upsert.
DbResult exec_plain(DbState& state, const char* sql, std::string_view operation) {
    // libpq may return null here, for instance when memory runs out; db_result_ok turns that into
    // an error as well. The error text is a string of its own, so the result can be cleared before
    // it is returned.
    PGresult* result = PQexec(state.connection, sql);
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, operation, "player_contracts");
    if (result) PQclear(result);
    return {check.ok, std::move(check.error)};
}

// The contract row, the delete of its old terms and one insert per term, in this order; the
// first failure ends it with its error text.
DbResult send_contract_statements(DbState& state, const PlayerContract& contract, s64 term_count) {
    {
        DbParams params;
        params.add_u64(contract.id);
        params.add_u64(contract.liege_id);
        params.add_u64(contract.vassal_id);
        params.add_u64(contract.proposed_by);
        params.add_int8(s64(contract.status));
        params.add_u64(contract.supersedes_contract_id);
        DbResult written =
            db_send_or_exec_params(state, UPSERT_CONTRACT_SQL, params, "upsert", "player_contracts", contract.id);
        if (!written.ok) return written;
    }
    {
        // The inserts below write only the current terms. Without this delete, a contract that
        // went from three terms to two would keep its old row with term_index 2, and the next load
        // would bring that term back.
        DbParams params;
        params.add_u64(contract.id);
        DbResult written =
            db_send_or_exec_params(state, DELETE_TERMS_SQL, params, "delete", "player_contract_terms", contract.id);
        if (!written.ok) return written;
    }
    // The position in the array is stored as term_index, and db_read_player_contracts puts the
    // term back at that position.
    for (s64 index = 0; index < term_count; ++index) {
        const PlayerContractTerm& term = contract.terms[index];
        DbParams params;
        params.add_u64(contract.id);
        params.add_int8(index);
        params.add_int8(s64(term.kind));
        params.add_int8(term.value_a);
        params.add_int8(term.value_b);
        params.add_text(player_contract_term_text(&term));
        DbResult written =
            db_send_or_exec_params(state, INSERT_TERM_SQL, params, "insert", "player_contract_terms", contract.id);
        if (!written.ok) return written;
    }
    return {true, {}};
}

// Binary cells; a missing column or a value of another width reads as zero or empty.
s64 int8_cell(const PGresult* result, int row, int column) {
    // PQfnumber gives -1 for a column the result does not have.
    return column < 0 ? 0 : db_int8_value(result, row, column);
}
std::string_view bytes_cell(const PGresult* result, int row, int column) {
    // The view points into the result's memory and must not be used after PQclear.
    if (column < 0 || PQgetisnull(result, row, column)) return {};
    return {PQgetvalue(result, row, column), size_t(PQgetlength(result, row, column))};
}

}  // namespace

DbResult db_upsert_player_contract(DbState& state, const PlayerContract* contract) {
    if (!contract) return {false, "upsert.player_contracts null contract"};
    // The record holds 16 terms; a count outside that would read past it or send nothing sane.
    const s64 term_count = std::clamp<s64>(contract->term_count, 0, PLAYER_CONTRACT_MAX_TERMS);
    f64 start = db_log_begin("upsert", "player_contracts", UPSERT_CONTRACT_SQL,
                             format("id=% liege=% vassal=% status=%", contract->id, contract->liege_id,
                                    contract->vassal_id, enum_member_name(contract->status)));
    if (state.pipeline_active) {
        // Part of the frame batch: it commits or rolls back with the batch.
        DbResult sent = send_contract_statements(state, *contract, term_count);
        if (!sent.ok) return sent;
    } else {
        DbResult begun = exec_plain(state, "BEGIN", "begin");
        if (!begun.ok) return begun;
        DbResult sent = send_contract_statements(state, *contract, term_count);
        // After a failed statement PostgreSQL refuses further commands until the transaction ends,
        // so the rollback is what makes the connection usable again. Its own outcome is ignored,
        // so that the caller gets the error that came first.
        if (!sent.ok) {
            (void)exec_plain(state, "ROLLBACK", "rollback");
            return sent;
        }
        // The save counts as done only when the commit itself succeeds; until then the server can
        // still discard all the rows.
        DbResult committed = exec_plain(state, "COMMIT", "commit");
        if (!committed.ok) return committed;
    }
    db_log_finish("upsert", "player_contracts", -1, format("id=% terms=%", contract->id, contract->term_count), start);
    return {true, {}};
}

DbPlayerContracts db_read_player_contracts(DbState& state) {
    DbPlayerContracts read;
    f64 start = db_log_begin("read", "player_contracts", READ_CONTRACTS_SQL, "");
    // Binary results are required: int8_cell accepts only values 8 bytes wide, so the text "42",
    // with its length of 2, would read as 0.
    PGresult* result =
        PQexecParams(state.connection, READ_CONTRACTS_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "player_contracts");
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    {
        const int id = PQfnumber(result, "id");
        const int liege = PQfnumber(result, "liege_id");
        const int vassal = PQfnumber(result, "vassal_id");
        const int proposed_by = PQfnumber(result, "proposed_by");
        const int status = PQfnumber(result, "status");
        const int supersedes = PQfnumber(result, "supersedes_contract_id");
        const int rows = PQntuples(result);
        // One record per row, in the order of the rows, so the list is ascending by id without a
        // sort here.
        read.contracts.resize(size_t(rows));
        for (int row = 0; row < rows; ++row) {
            PlayerContract& contract = read.contracts[size_t(row)];
            contract.id = player_contract_id(u64(int8_cell(result, row, id)));
            contract.liege_id = player_id(u64(int8_cell(result, row, liege)));
            contract.vassal_id = player_id(u64(int8_cell(result, row, vassal)));
            contract.proposed_by = player_id(u64(int8_cell(result, row, proposed_by)));
            contract.status = CONTRACT_STATUS(int8_cell(result, row, status));
            contract.supersedes_contract_id = player_contract_id(u64(int8_cell(result, row, supersedes)));
        }
    }
    // Cleared before the variable is reused for the second query; otherwise the first result would
    // leak.
    PQclear(result);

    result = PQexecParams(state.connection, READ_TERMS_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    check = db_result_ok(result, PGRES_TUPLES_OK, "read", "player_contract_terms");
    if (!check.ok) {
        if (result) PQclear(result);
        read.contracts.clear();
        read.error = std::move(check.error);
        return read;
    }
    const int contract_id = PQfnumber(result, "contract_id");
    const int term_index = PQfnumber(result, "term_index");
    const int kind = PQfnumber(result, "kind");
    const int value_a = PQfnumber(result, "value_a");
    const int value_b = PQfnumber(result, "value_b");
    const int text = PQfnumber(result, "text");
    const int term_rows = PQntuples(result);
    for (int row = 0; row < term_rows; ++row) {
        s64 index = int8_cell(result, row, term_index);
        if (index < 0 || index >= PLAYER_CONTRACT_MAX_TERMS) continue;
        // The contracts are in the database's id order (ids are unique), so a binary search
        // finds what a scan from the front would.
        s64 owner = int8_cell(result, row, contract_id);
        // The ids are compared as signed numbers because the database sorted them that way. An
        // unsigned comparison would put negative stored values last and break the order the search
        // needs.
        auto found = std::lower_bound(read.contracts.begin(), read.contracts.end(), owner,
                                      [](const PlayerContract& contract, s64 id) { return s64(u64(contract.id)) < id; });
        // lower_bound stops at the first contract whose id is not below the owner, so equality
        // still has to be tested. With contracts 3, 7 and 9 and the owner 5 it stops at 7, and the
        // row is skipped.
        if (found == read.contracts.end() || s64(u64(found->id)) != owner) continue;
        PlayerContractTerm& term = found->terms[index];
        term.kind = CONTRACT_TERM_KIND(int8_cell(result, row, kind));
        term.value_a = int8_cell(result, row, value_a);
        term.value_b = int8_cell(result, row, value_b);
        player_contract_set_term_text(term, bytes_cell(result, row, text));
        // The count follows the highest index, not the number of rows. Rows with the indexes 0 and
        // 2 give max(0, 1) = 1 and then max(1, 3) = 3, and terms[1] stays as the resize made it.
        found->term_count = std::max(found->term_count, index + 1);
    }
    PQclear(result);
    // The logged number of terms is the number of rows read, including those skipped above.
    db_log_finish("read", "player_contracts", s32(read.contracts.size()), format("terms=%", s64(term_rows)), start);
    read.ok = true;
    return read;
}
