// The connection record and the statement conventions.
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"

#include <bit>
#include <charconv>
#include <cstring>

#include "definitions.h"
#include "engine/assert.h"
#include "engine/format.h"
#include "engine/frame_clock.h"

DbState main_db;

// ---------------------------------------------------------------------------------------------
// Parameters

void db_put_int8(char out[8], s64 value) {
    // PostgreSQL's binary integers are big-endian, so the lowest byte goes into the last place.
    // 258 gives six zero bytes, then 01 and 02; -1 gives eight FF bytes.
    u64 v = static_cast<u64>(value);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}

s64 db_get_int8(const char* bytes) {
    u64 v = 0;
    // The cast to u8 matters: where char is signed, a byte of FF would widen to all ones and
    // overwrite the bytes gathered so far.
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<u8>(bytes[i]);
    return static_cast<s64>(v);
}

void DbParams::add_int8(s64 value) {
    BRIM_ASSERT(count < MAX, "DbParams holds at most % parameters", MAX);
    db_put_int8(int8_bytes_[count], value);
    types[count] = DB_OID_INT8;
    // The pointer leads into this object's own storage, so it holds only while the DbParams lives
    // and stays where it is.
    values[count] = int8_bytes_[count];
    lengths[count] = 8;
    formats[count] = DB_FORMAT_BINARY;
    ++count;
}

void DbParams::add_null(Oid type, int format) {
    BRIM_ASSERT(count < MAX, "DbParams holds at most % parameters", MAX);
    types[count] = type;
    // libpq sends a null pointer as SQL NULL, whatever the format.
    values[count] = nullptr;
    lengths[count] = 0;
    formats[count] = format;
    ++count;
}

void DbParams::add_text_value(Oid type, std::string text) {
    BRIM_ASSERT(count < MAX, "DbParams holds at most % parameters", MAX);
    // The string is stored before its address is taken, because values must point at memory that
    // lasts until the send; the argument ends with this call. An empty text still gives a non-null
    // pointer with length 0, which keeps it distinct from add_null.
    texts_[count] = std::move(text);
    types[count] = type;
    values[count] = texts_[count].c_str();
    lengths[count] = static_cast<int>(texts_[count].size());
    formats[count] = DB_FORMAT_TEXT;
    ++count;
}

// Floats travel as text: a 4-byte binary value would not pass db_assert_params_valid, which allows
// only 8 bytes for a binary parameter.
void DbParams::add_float4(f32 value) { add_text_value(DB_OID_FLOAT4, float_text(f64(value))); }
void DbParams::add_float8(f64 value) { add_text_value(DB_OID_FLOAT8, float_text(value)); }
void DbParams::add_bool(bool value) { add_text_value(DB_OID_UNTYPED, value ? "true" : "false"); }
void DbParams::add_text(std::string_view text) { add_text_value(DB_OID_UNTYPED, std::string(text)); }

// ---------------------------------------------------------------------------------------------
// Log lines and error texts

f64 db_log_begin(std::string_view operation, std::string_view table, std::string_view sql,
                 std::string_view params_text) {
    // The clock is read before the verbosity check because callers hand this value to
    // db_log_finish at every log level.
    f64 start = perf_now();
    if (context.verbosity < VERBOSITY_VERY_VERBOSE) return start;
    // Block upserts are the bulk of every frame batch: their line carries the length only.
    if (operation == "upsert" && table == "blocks") {
        if (params_text.empty())
            log_very_verbose(TOPIC_DATABASE, "%.% sql_len=%", operation, table, s64(sql.size()));
        else
            log_very_verbose(TOPIC_DATABASE, "%.% sql_len=% params=%", operation, table, s64(sql.size()),
                             params_text);
    } else if (params_text.empty()) {
        log_very_verbose(TOPIC_DATABASE, "%.% sql=\"%\"", operation, table, sql);
    } else {
        log_very_verbose(TOPIC_DATABASE, "%.% sql=\"%\" params=%", operation, table, sql, params_text);
    }
    return start;
}

void db_log_finish(std::string_view operation, std::string_view table, s32 rows, std::string_view extra,
                   f64 start) {
    // The difference is in seconds: 0.0025 is passed on as 2.5 milliseconds.
    std::string ms = perf_format_ms((perf_now() - start) * 1000.0);
    // A negative count means that there is no row count to show, as in the contract upsert, which
    // passes -1. Zero is a real count and is printed.
    if (rows >= 0) {
        if (extra.empty())
            log_verbose(TOPIC_DATABASE, "%.% ok rows=% %ms", operation, table, rows, ms);
        else
            log_verbose(TOPIC_DATABASE, "%.% ok rows=% %ms %", operation, table, rows, ms, extra);
    } else if (extra.empty()) {
        log_verbose(TOPIC_DATABASE, "%.% ok %ms", operation, table, ms);
    } else {
        log_verbose(TOPIC_DATABASE, "%.% ok %ms %", operation, table, ms, extra);
    }
}

std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table) {
    if (!result) return format("%.% failed: no PGresult", operation, table);
    return format("%.% failed: %", operation, table, std::string_view(PQresultErrorMessage(result)));
}

// Compares the result's status with the one the statement should give: PGRES_COMMAND_OK for a
// command without rows, PGRES_TUPLES_OK for a query. Any other outcome is logged here, so callers
// need only pass the error on. The result is not freed on either path; that stays with the caller.
DbResultCheck db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                           std::string_view table) {
    DbResultCheck check;
    if (!result) {
        check.error = db_error_message(nullptr, operation, table);
        log_error(TOPIC_DATABASE, "%", check.error);
        return check;
    }
    check.status = PQresultStatus(result);
    if (check.status == expected) {
        check.ok = true;
        return check;
    }
    check.error = db_error_message(result, operation, table);
    log_error(TOPIC_DATABASE, "%", check.error);
    return check;
}

// ---------------------------------------------------------------------------------------------
// Result cells

std::string_view db_text_value(const PGresult* result, int row, int column) {
    // SQL NULL and an empty text both come back as an empty view. Any other view points into the
    // result and ends with its PQclear.
    if (PQgetisnull(result, row, column)) return {};
    const char* value = PQgetvalue(result, row, column);
    if (!value) return {};
    return std::string_view(value, size_t(PQgetlength(result, row, column)));
}

s64 db_int8_value(const PGresult* result, int row, int column) {
    // The width is tested because db_get_int8 reads eight bytes unconditionally. A 4-byte integer
    // column therefore reads as 0, not as its value.
    if (PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 8) return 0;
    return db_get_int8(PQgetvalue(result, row, column));
}

f32 db_float4_value(const PGresult* result, int row, int column) {
    if (PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 4) return 0;
    u32 bits = 0;
    std::memcpy(&bits, PQgetvalue(result, row, column), 4);
    // The server sends the float big-endian. 1.0 arrives as 3F 80 00 00, which a little-endian
    // machine loads as 0x0000803F; the swap restores 0x3F800000.
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap32(bits);
    return std::bit_cast<f32>(bits);
}

// Derives the next id from the number in the first row, which must be in text format: "41" gives
// 42 with the flag set. A missing column, no rows, SQL NULL or text that is not a whole number
// gives a default DbNextId instead.
DbNextId parse_next(const PGresult* result, const char* column) {
    int index = PQfnumber(result, column);
    if (index < 0 || PQntuples(result) < 1) return {};
    std::string_view text = db_text_value(result, 0, index);
    s64 value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use without reporting an error, so "12x"
    // is caught only by comparing the end pointer.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
    // The largest s64 is refused because its successor would no longer fit a signed 64-bit column.
    if (value < 0 || value == INT64_MAX) return {};
    return {u64(value) + 1, true};
}

void db_assert_params_valid(std::string_view label, int n, const char* const* values, const int* lengths,
                            const int* formats) {
    for (int i = 0; i < n; ++i) {
        int length = lengths[i];
        BRIM_ASSERT(length >= 0, "% param % has negative length %", label, i, length);
        BRIM_ASSERT(!(length > 0 && !values[i]), "% param % has length % but null value", label, i, length);
        BRIM_ASSERT(values[i] || length == 0, "% param % has null value with non-zero length %", label, i, length);
        // Binary parameters are the 8-byte integers written by db_put_int8. A binary null has
        // length 0 and passes; text may have any length.
        BRIM_ASSERT(!(formats[i] == DB_FORMAT_BINARY && length > 0 && length != 8),
                    "% binary param % length % != size_of(s64)", label, i, length);
    }
}

std::string db_hex_preview(std::string_view bytes, s64 maximum) {
    static constexpr char digits[] = "0123456789abcdef";
    // A negative maximum would turn into a huge size_t, so it is taken as 0 before the conversion.
    size_t shown = maximum < 0 ? 0 : std::min(bytes.size(), size_t(maximum));
    std::string out;
    out.reserve(shown * 3 + 4);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ' ';
        u8 c = static_cast<u8>(bytes[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // Marks that bytes were left out: the three bytes "ABC" with a maximum of 2 give "41 42 ...".
    if (bytes.size() > shown) out += " ...";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Disconnect (the connect is in database_connect.cpp)

void db_disconnect(DbState& state) {
    // The pipeline is shut down while the connection is still open, since PQfinish would end it
    // with work outstanding. After a drain that already failed this is not tried again.
    if (state.connection && state.pipeline_active && !state.shutdown_drain_failed) (void)db_async_shutdown(state);
    if (state.connection) {
        PQfinish(state.connection);
        state.connection = nullptr;
    }
    // Batch ids never repeat within a process: the counter outlives the connection.
    u64 next_batch_id = state.next_batch_id;
    // Everything else in the record, caches and flags included, returns to its defaults, so a
    // later connect starts from a new state.
    state = DbState{};
    state.next_batch_id = next_batch_id;
}

// Each order cache is cleared together with its index, because index entries that outlived their
// cache would refer to orders no longer there. Dropping caches_loaded marks the empty caches as
// not loaded, rather than as loaded with no rows.
void db_reset_runtime_caches(DbState& state) {
    state.entity_types.clear();
    state.block_types.clear();
    state.item_types.clear();
    state.task_types.clear();
    state.bid_order_cache.clear();
    state.ask_order_cache.clear();
    state.transaction_cache.clear();
    state.bid_order_cache_index.clear();
    state.ask_order_cache_index.clear();
    state.caches_loaded = false;
}

// ---------------------------------------------------------------------------------------------
// Path choice for a command

DbResult db_send_or_exec_params(DbState& state, const char* sql, int n, const Oid* types,
                                const char* const* values, const int* lengths, const int* formats,
                                std::string_view operation, std::string_view table, u64 object_id) {
    // With a pipeline active the statement is only queued: ok means that the send was accepted,
    // and the expected status goes along for the result. Otherwise the call blocks until the
    // server has answered, and ok means that the statement succeeded.
    if (state.pipeline_active) {
        if (db_async_send_params(state, operation, table, object_id, sql, n, types, values, lengths, formats,
                                 DB_FORMAT_TEXT, PGRES_COMMAND_OK))
            return {true, {}};
        return {false, format("%.%.async_send failed", operation, table)};
    }
    PGresult* result = PQexecParams(state.connection, sql, n, types, values, lengths, formats, DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, operation, table);
    if (result) PQclear(result);
    return {check.ok, std::move(check.error)};
}

DbResult db_send_or_exec_params(DbState& state, const char* sql, const DbParams& params,
                                std::string_view operation, std::string_view table, u64 object_id) {
    return db_send_or_exec_params(state, sql, params.count, params.types, params.values, params.lengths,
                                  params.formats, operation, table, object_id);
}

DbRowWrite db_write_row(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                        std::string_view table, u64 object_id, s32 rows, f64 start, std::string_view extra) {
    DbResult written = db_send_or_exec_params(state, sql, params, operation, table, object_id);
    // While pipelined there is no result to time or count yet, so no finish line is logged here.
    if (state.pipeline_active) return {written.ok, false, {}};
    if (!written.ok) return {false, false, std::move(written.error)};
    db_log_finish(operation, table, rows, extra, start);
    return {true, false, {}};
}

DbChunkRead db_read_chunk_rows(DbState& state, PGresult* prefetched, bool allow_query, const char* sql,
                               const DbParams& params, std::string_view table, std::string_view params_text) {
    return db_read_chunk_rows(state, prefetched, allow_query, sql, params, "read", table, params_text);
}

DbChunkRead db_read_chunk_rows(DbState& state, PGresult* prefetched, bool allow_query, const char* sql,
                               const DbParams& params, std::string_view operation, std::string_view table,
                               std::string_view params_text) {
    // A prefetched result is taken over without a query, and its time starts now. Without one, the
    // query runs only if allow_query permits it; otherwise the result stays null.
    DbChunkRead read{prefetched, perf_now()};
    if (!read.result && allow_query) {
        read.start = db_log_begin(operation, table, sql, params_text);
        read.result = PQexecParams(state.connection, sql, params.count, params.types, params.values, params.lengths,
                                   params.formats, DB_FORMAT_BINARY);
    }
    if (!read.result) return read;
    DbResultCheck check = db_result_ok(read.result, PGRES_TUPLES_OK, operation, table);
    // A failed result is freed here, prefetched or not, and replaced by null. A non-null result in
    // the returned record has therefore passed the check, and the caller has to clear it.
    if (!check.ok) {
        PQclear(read.result);
        read.result = nullptr;
    }
    return read;
}
