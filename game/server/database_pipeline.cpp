// The main connection's nonblocking pipeline: one batch of statements per frame closed by one
// pipeline sync, results matched in send order while later frames run, and the synchronous
// barriers and drains that are the only places where the main thread waits for the database.
//
// A batch that does not commit loses nothing: its statements are kept until its sync result
// arrives, and every one of them (those whose own result was fine included) is written again,
// by marking its live object dirty or by sending the statement again. A statement that fails
// in DB_POISON_FAILED_BATCHES consecutive batches is dropped. A commit that fails at the sync
// names no statement: it fails those of the table that the server names.
//
// A lost connection loses nothing either: every write whose batch has not reported its commit
// goes back into the queue of unsent statements (the newest write of each row only), later
// writes queue behind it, and a nonblocking reset (PQresetStart / PQresetPoll, advanced by
// every pump, never waiting) runs on the backoff of db_backoff_seconds until the server
// answers. A batch that committed but whose sync result was lost is written once more, which
// the upserts and deletes of the row modules allow. The frame flush's gate
// (db_frame_backlog_full) bounds what queues meanwhile.
//
// Every statement text is prepared once per connection and then sent by name, which spares the
// server its parse and plan of each row. The first use of a text goes unprepared with its
// prepare right behind it in the same batch; later uses of that batch go by name (a prepare
// that the batch's abort skips skips them too), and uses in later batches only once the prepare
// is confirmed, so that no statement ever depends on a prepare that might not have happened.
// A reset or new connection has no prepared statements and prepares again.
#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "definitions.h"
#include "engine/assert.h"
#include "engine/format.h"
#include "engine/frame_clock.h"
#include "game/server/database_dirty.h"
#include "game/server/database_pipeline.h"

using SteadyClock = std::chrono::steady_clock;
using DbWriteKeySet = std::unordered_set<DbWriteKey, DbWriteKeyHash>;

s64 db_pending_count(const DbState& state) {
    return s64(state.pending_results.size()) - state.pending_head + s64(state.unsent.size());
}

void db_forget_prepared(DbState& state) {
    state.prepared_by_text.clear();
    state.prepared_by_name.clear();
    state.prepared.clear();
}

static std::string_view connection_error(const DbState& state) { return PQerrorMessage(state.connection); }

static std::string elapsed_ms_text(f64 start) { return perf_format_ms(perf_ms(start, perf_now())); }

static bool connection_bad(const DbState& state) { return PQstatus(state.connection) == CONNECTION_BAD; }

// Whether a very verbose database line would be written: the per-statement lines' arguments
// (a formatted latency among them) cost more than the rest of a statement's client side.
static bool very_verbose_logged() {
    return context.logger && log_message_passes(context, LOG_VERY_VERBOSE_ONLY, TOPIC_DATABASE);
}

// libpq's error text on one line: its line breaks and indents become single spaces.
static std::string one_line(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

DbSocketWait db_wait_socket(PGconn* connection, bool for_write, SteadyClock::time_point until) {
    int fd = PQsocket(connection);
    if (fd < 0) return DB_SOCKET_FAILED;
    auto now = SteadyClock::now();
    s64 wait_ms = 0;
    if (until > now) {
        // Rounded up, so a wait never ends just before its deadline and spins.
        wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        wait_ms = std::min<s64>(wait_ms, INT_MAX);
    }
    pollfd entry{fd, short(POLLIN | (for_write ? POLLOUT : 0)), 0};
    int ready = ::poll(&entry, 1, int(wait_ms));
    if (ready < 0) return errno == EINTR ? DB_SOCKET_TIMEOUT : DB_SOCKET_FAILED;
    return ready == 0 ? DB_SOCKET_TIMEOUT : DB_SOCKET_READY;
}

bool db_async_on_owner_thread(DbState& state, std::string_view operation) {
    u32 current = context.thread_index;
    if (!state.owner_thread_set) {
        state.owner_thread = current;
        state.owner_thread_set = true;
        log_info(TOPIC_DATABASE, "db pipeline owner thread established thread=%", current);
        return true;
    }
    if (state.owner_thread == current) return true;
    log_error(TOPIC_DATABASE, "db pipeline thread violation operation=% owner_thread=% current_thread=%", operation,
              state.owner_thread, current);
    return false;
}

bool db_async_start(DbState& state) {
    if (state.pipeline_active) return true;
    if (!state.connection) return false;
    if (!db_async_on_owner_thread(state, "start")) return false;
    if (PQsetnonblocking(state.connection, 1) != 0) {
        log_error(TOPIC_DATABASE, "Could not enable nonblocking PostgreSQL mode: %", connection_error(state));
        return false;
    }
    if (PQenterPipelineMode(state.connection) != 1) {
        log_error(TOPIC_DATABASE, "Could not enter PostgreSQL pipeline mode: %", connection_error(state));
        return false;
    }
    state.pipeline_active = true;
    log_verbose(TOPIC_DATABASE, "db pipeline mode active nonblocking=true next_batch=%", state.next_batch_id);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Queueing

static DbStatementCopy copy_statement(const char* sql, int n, const Oid* types, const char* const* values,
                                      const int* lengths, const int* formats, int result_format) {
    DbStatementCopy copy;
    copy.sql = sql;
    copy.result_format = result_format;
    copy.params.resize(size_t(n));
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        bool binary = formats && formats[i] == DB_FORMAT_BINARY;
        // libpq reads a text parameter up to its NUL and ignores its length.
        if (values && values[i]) total += binary ? size_t(lengths[i]) : std::strlen(values[i]) + 1;
    }
    copy.bytes.reserve(total);
    for (int i = 0; i < n; ++i) {
        DbParamCopy& param = copy.params[size_t(i)];
        param.type = types ? types[i] : 0;
        param.format = formats ? formats[i] : DB_FORMAT_TEXT;
        param.length = lengths ? lengths[i] : 0;
        if (!values || !values[i]) continue;
        param.offset = s32(copy.bytes.size());
        if (param.format == DB_FORMAT_BINARY)
            copy.bytes.append(values[i], size_t(param.length));
        else
            copy.bytes.append(values[i], std::strlen(values[i]) + 1);
    }
    return copy;
}

// Tests, once enough has been handed over, whether libpq still holds output that the socket
// did not take; such a connection gets no further statements until a pump finds it writable.
static void note_handed(DbState& state, s64 bytes, bool test_now) {
    state.unflushed_bytes += bytes;
    if (!test_now && state.unflushed_bytes < DB_OUTPUT_CHECK_BYTES) return;
    if (PQflush(state.connection) == 1) {
        state.output_blocked = true;
    } else {
        state.unflushed_bytes = 0;
    }
}

static s64 statement_size(size_t text_bytes, int n, const int* lengths) {
    s64 bytes = s64(text_bytes) + 16 * s64(n) + 32;
    for (int i = 0; lengths && i < n; ++i) bytes += lengths[i];
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Prepared statements

static u32 text_hash(std::string_view sql, const std::vector<Oid>& types) {
    u32 hash = 2166136261u;
    auto mix = [&](const void* data, size_t size) {
        const u8* bytes = static_cast<const u8*>(data);
        for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    };
    mix(sql.data(), sql.size());
    mix(types.data(), types.size() * sizeof(Oid));
    return hash;
}

static bool same_types(const std::vector<Oid>& kept, int n, const Oid* types) {
    if (s64(kept.size()) != n) return false;
    for (int i = 0; i < n; ++i)
        if (kept[size_t(i)] != (types ? types[i] : DB_OID_UNTYPED)) return false;
    return true;
}

// The label names the statement unless another text has it; the server keeps 63 bytes of a
// name, so a long label is cut before its suffix.
static std::string unique_name(const DbState& state, std::string_view operation, std::string_view table, u32 hash) {
    std::string label;
    label.append(operation).append(".").append(table);
    if (label.size() > 40) label.resize(40);
    if (!state.prepared_by_name.count(label)) return label;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", hash);
    std::string name = label + suffix;
    for (s32 extra = 2; state.prepared_by_name.count(name); ++extra) name = label + suffix + "." + std::to_string(extra);
    return name;
}

// The entry of a statement text with its parameter types, made on its first use.
static s32 prepared_entry(DbState& state, const DbPendingResult& record, const char* sql, int n, const Oid* types) {
    std::string_view text(sql);
    auto found = state.prepared_by_text.find(text);
    s32 last = -1;
    for (s32 i = found == state.prepared_by_text.end() ? -1 : found->second; i >= 0;
         i = state.prepared[size_t(i)].next_same_text) {
        if (same_types(state.prepared[size_t(i)].types, n, types)) return i;
        last = i;
    }
    s32 index = s32(state.prepared.size());
    DbPreparedStatement& entry = state.prepared.emplace_back();
    entry.sql = text;
    for (int i = 0; i < n; ++i) entry.types.push_back(types ? types[i] : DB_OID_UNTYPED);
    entry.name = unique_name(state, record.operation, record.table, text_hash(text, entry.types));
    if (last >= 0)
        state.prepared[size_t(last)].next_same_text = index;
    else
        state.prepared_by_text.emplace(std::string_view(entry.sql), index);
    state.prepared_by_name.emplace(std::string_view(entry.name), index);
    return index;
}

// Prepares the text of a statement just handed over, behind it in its batch; the statement's
// record, not yet in the queue, notes that the prepare's result follows its own.
static void hand_prepare(DbState& state, s32 index, DbPendingResult& statement) {
    DbPreparedStatement& entry = state.prepared[size_t(index)];
    if (!PQsendPrepare(state.connection, entry.name.c_str(), entry.sql.c_str(), int(entry.types.size()),
                       entry.types.data())) {
        if (!connection_bad(state))
            log_error(TOPIC_DATABASE, "db async send failed %.% id=%: %", statement.operation, statement.table,
                      statement.object_id, connection_error(state));
        return;
    }
    entry.stage = DB_PREPARE_SENT;
    entry.batch_id = statement.batch_id;
    statement.prepare_follows = index;
    note_handed(state, statement_size(entry.sql.size(), int(entry.types.size()), nullptr), false);
}

static void handle_prepare_result(DbState& state, const DbPendingResult& record, const PGresult* result) {
    DbPreparedStatement& entry = state.prepared[size_t(record.prepare_follows)];
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK) {
        entry.stage = DB_PREPARE_READY;
    } else if (status == PGRES_PIPELINE_ABORTED) {
        // An earlier statement of the batch failed: the next use prepares again.
        entry.stage = DB_PREPARE_NONE;
    } else {
        // Its statement ran, so the text is good; whatever the server holds against preparing
        // it, the text stays unprepared rather than roll back batch after batch.
        entry.stage = DB_PREPARE_REFUSED;
        state.batch_aborted = true;
        log_error(TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", record.batch_id,
                  record.sequence, record.operation, record.table, record.object_id,
                  std::string_view(PQresStatus(status)), std::string_view(PQresultErrorMessage(result)));
    }
}

// Hands one statement to libpq, by name when its text is prepared. `prepare_after` is set to
// the entry to prepare once the statement's record is in place (-1: none).
static bool hand_statement(DbState& state, const DbPendingResult& record, const char* sql, int n, const Oid* types,
                           const char* const* values, const int* lengths, const int* formats, int result_format,
                           s32& prepare_after) {
    prepare_after = -1;
    const DbPreparedStatement* named = nullptr;
    if (state.prepare_statements) {
        s32 index = prepared_entry(state, record, sql, n, types);
        const DbPreparedStatement& entry = state.prepared[size_t(index)];
        if (entry.stage == DB_PREPARE_READY || (entry.stage == DB_PREPARE_SENT && entry.batch_id == record.batch_id))
            named = &entry;
        else if (entry.stage == DB_PREPARE_NONE)
            prepare_after = index;
    }
    bool sent = named ? PQsendQueryPrepared(state.connection, named->name.c_str(), n, values, lengths, formats,
                                            result_format)
                      : PQsendQueryParams(state.connection, sql, n, types, values, lengths, formats, result_format);
    if (!sent) {
        prepare_after = -1;
        // A lost connection is reported once, by the pump that finds it.
        if (!connection_bad(state))
            log_error(TOPIC_DATABASE, "db async send failed %.% id=%: %", record.operation, record.table,
                      record.object_id, connection_error(state));
        return false;
    }
    note_handed(state, statement_size(named ? named->name.size() : std::strlen(sql), n, lengths), false);
    return true;
}

// PQpipelineSync also flushes; a partial flush is fine in nonblocking mode, the pumps send the
// rest.
static bool hand_sync(DbState& state) {
    if (PQpipelineSync(state.connection) != 1) {
        if (!connection_bad(state)) log_error(TOPIC_DATABASE, "db pipeline sync send failed: %", connection_error(state));
        return false;
    }
    note_handed(state, 0, true);
    return true;
}

// The parameter arrays of a kept statement, pointing into its bytes; on the stack for as many
// parameters as DbParams holds, since every statement that waited for the socket passes here.
struct CopiedArrays {
    Oid fixed_types[DbParams::MAX];
    const char* fixed_values[DbParams::MAX];
    int fixed_lengths[DbParams::MAX], fixed_formats[DbParams::MAX];
    std::vector<Oid> more_types;
    std::vector<const char*> more_values;
    std::vector<int> more_lengths, more_formats;
    Oid* types = fixed_types;
    const char** values = fixed_values;
    int* lengths = fixed_lengths;
    int* formats = fixed_formats;
    int n = 0;

    explicit CopiedArrays(const DbStatementCopy& copy) : n(int(copy.params.size())) {
        if (n > DbParams::MAX) {
            more_types.resize(size_t(n));
            more_values.resize(size_t(n));
            more_lengths.resize(size_t(n));
            more_formats.resize(size_t(n));
            types = more_types.data();
            values = more_values.data();
            lengths = more_lengths.data();
            formats = more_formats.data();
        }
        for (int i = 0; i < n; ++i) {
            const DbParamCopy& param = copy.params[size_t(i)];
            types[i] = param.type;
            values[i] = param.offset < 0 ? nullptr : copy.bytes.data() + param.offset;
            lengths[i] = param.length;
            formats[i] = param.format;
        }
    }
    CopiedArrays(const CopiedArrays&) = delete;
    CopiedArrays& operator=(const CopiedArrays&) = delete;
    int count() const { return n; }
};

// Hands a statement kept in `record.statement` to libpq.
static bool hand_copied_statement(DbState& state, const DbPendingResult& record, s32& prepare_after) {
    CopiedArrays arrays(record.statement);
    return hand_statement(state, record, record.statement.sql, arrays.count(), arrays.types,
                          arrays.values, arrays.lengths, arrays.formats,
                          record.statement.result_format, prepare_after);
}

// Hands queued statements and syncs to libpq, in order, until its output backs up again.
static void feed_unsent(DbState& state) {
    while (!state.output_blocked && !state.unsent.empty()) {
        DbPendingResult record = std::move(state.unsent.front());
        state.unsent.pop_front();
        s32 prepare_after = -1;
        bool handed =
            record.kind == DB_PENDING_SYNC ? hand_sync(state) : hand_copied_statement(state, record, prepare_after);
        if (handed) {
            if (prepare_after >= 0) hand_prepare(state, prepare_after, record);
            state.pending_results.push_back(std::move(record));
        } else if (connection_bad(state)) {
            // Kept in its place for the pump that reports the loss.
            state.unsent.push_front(std::move(record));
            return;
        } else if (record.kind == DB_PENDING_STATEMENT && record.batch_id == state.current_batch_id &&
                   state.unsynced_count > 0) {
            state.unsynced_count -= 1;
        }
    }
}

// Records one statement of the frame batch and hands it to libpq, or queues it behind the
// statements that wait for the socket. The arrays may point into `copy`: it is moved into the
// record only after the hand-over.
static bool queue_statement(DbState& state, std::string_view operation, std::string_view table, u64 object_id,
                            const char* sql, int n, const Oid* types, const char* const* values, const int* lengths,
                            const int* formats, int result_format, ExecStatusType expected_status,
                            DbStatementCopy&& copy) {
    f64 now = perf_now();
    if (state.unsynced_count == 0) {
        state.current_batch_id = state.next_batch_id++;
        state.batch_started_at = now;
    }
    DbPendingResult record;
    record.kind = DB_PENDING_STATEMENT;
    record.batch_id = state.current_batch_id;
    record.sequence = state.unsynced_count + 1;
    record.operation = operation;
    record.table = table;
    record.object_id = object_id;
    record.expected_status = expected_status;
    record.sent_at = now;
    // On a lost connection the statement waits for the reset; the frame flush's backlog gate
    // bounds how many wait.
    bool queue = state.connection_lost || state.output_blocked || !state.unsent.empty() || connection_bad(state);
    s32 prepare_after = -1;
    if (!queue && !hand_statement(state, record, sql, n, types, values, lengths, formats, result_format, prepare_after)) {
        if (!connection_bad(state)) return false;
        queue = true;
    }
    record.statement = std::move(copy);
    if (queue) {
        state.unsent.push_back(std::move(record));
    } else {
        if (prepare_after >= 0) hand_prepare(state, prepare_after, record);
        state.pending_results.push_back(std::move(record));
    }
    if (very_verbose_logged())
        log_very_verbose(TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%",
                         state.current_batch_id, state.unsynced_count + 1, operation, table, object_id,
                         db_pending_count(state));
    state.unsynced_count += 1;
    return true;
}

bool db_async_send_params(DbState& state, std::string_view operation, std::string_view table, u64 object_id,
                          const char* sql, int n, const Oid* types, const char* const* values, const int* lengths,
                          const int* formats, int result_format, ExecStatusType expected_status) {
    BRIM_ASSERT(state.pipeline_active, "db_async_send_params requires pipeline mode");
    if (db_async_on_owner_thread(state, "send") &&
        queue_statement(state, operation, table, object_id, sql, n, types, values, lengths, formats, result_format,
                        expected_status, copy_statement(sql, n, types, values, lengths, formats, result_format)))
        return true;
    state.refused_sends += 1;
    return false;
}

bool db_async_sync_frame(DbState& state) {
    if (!state.pipeline_active || state.unsynced_count == 0) return true;
    if (!db_async_on_owner_thread(state, "sync")) return false;
    DbPendingResult sync;
    sync.kind = DB_PENDING_SYNC;
    sync.batch_id = state.current_batch_id;
    sync.statement_count = state.unsynced_count;
    sync.batch_started_at = state.batch_started_at;
    bool queue = state.connection_lost || state.output_blocked || !state.unsent.empty() || connection_bad(state);
    if (!queue && !hand_sync(state)) {
        // A failed sync leaves the batch open for the next frame's.
        if (!connection_bad(state)) return false;
        queue = true;
    }
    if (queue)
        state.unsent.push_back(std::move(sync));
    else
        state.pending_results.push_back(std::move(sync));
    log_verbose(TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%",
                state.current_batch_id, state.unsynced_count, db_pending_count(state));
    state.unsynced_count = 0;
    state.current_batch_id = 0;
    state.batch_started_at = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Requeue

static bool requeue_marks_live_object(std::string_view operation, std::string_view table) {
    // The slot rows go only as a stockpile's whole rewrite (a delete, then its slots) behind the
    // stockpile's own row. Sent again alone they would come before that row's write in the next
    // batch and roll it back on the reference; marking the stockpile rewrites both in order.
    if (table == "stockpile_slots") return operation == "upsert" || operation == "delete";
    if (table == "ask_orders" || table == "bid_orders") return operation == "create";
    return operation == "upsert" &&
           (table == "tasks" || table == "blocks" || table == "entities" || table == "stockpiles");
}

// Rows that a statement queued after the rolled-back batch writes again: resending the older
// statement after it would put old values back.
static DbWriteKeySet later_written_rows(const DbState& state) {
    DbWriteKeySet rows;
    auto add = [&](const DbPendingResult& record) {
        if (record.kind == DB_PENDING_STATEMENT && record.object_id != 0)
            rows.insert(DbWriteKey{record.table, record.object_id});
    };
    for (size_t i = size_t(state.pending_head); i < state.pending_results.size(); ++i) add(state.pending_results[i]);
    for (const DbPendingResult& record : state.unsent) add(record);
    return rows;
}

static void requeue_write(DbState& state, DbPendingResult& record, const DbWriteKeySet& later_rows) {
    if (record.kind != DB_PENDING_STATEMENT) return;
    // Outside a drain the frame flush writes a marked object as it is then; inside one no flush
    // follows, so the statement goes again as it was.
    if (!state.draining && requeue_marks_live_object(record.operation, record.table) &&
        db_requeue_mark_live_object(record.table, record.object_id))
        return;
    if (record.object_id != 0 && later_rows.count(DbWriteKey{record.table, record.object_id})) return;
    state.resend_queue.push_back(std::move(record));
}

void db_requeue_pending_write(DbState& state, DbPendingResult& record) {
    requeue_write(state, record, later_written_rows(state));
}

// The sync result of the batch being consumed has arrived.
static void settle_consumed_batch(DbState& state, bool committed) {
    if (committed) {
        if (!state.failed_batches.empty())
            for (const DbPendingResult& record : state.consumed_statements)
                state.failed_batches.erase(DbWriteKey{record.table, record.object_id});
        // Cleared in place: a batch of a busy frame is large, and a fresh vector for each would
        // come from and go back to the system every time.
        state.consumed_statements.clear();
        return;
    }
    std::vector<DbPendingResult> records = std::move(state.consumed_statements);
    state.consumed_statements.clear();
    DbWriteKeySet later_rows = later_written_rows(state);
    for (DbPendingResult& record : records) {
        if (record.outcome == DB_STATEMENT_FAILED) {
            DbWriteKey key{record.table, record.object_id};
            s32 failures = ++state.failed_batches[key];
            if (failures >= DB_POISON_FAILED_BATCHES) {
                log_error(TOPIC_DATABASE, "db pipeline dropped %.% id=% after % consecutive failed batches",
                          record.operation, record.table, record.object_id, failures);
                state.failed_batches.erase(key);
                continue;
            }
        }
        requeue_write(state, record, later_rows);
    }
}

static void send_resends(DbState& state) {
    if (state.resend_queue.empty()) return;
    std::vector<DbPendingResult> resends = std::move(state.resend_queue);
    state.resend_queue.clear();
    for (DbPendingResult& record : resends) {
        log_verbose(TOPIC_DATABASE, "db pipeline requeued %.% id=% from batch=% sequence=%", record.operation,
                    record.table, record.object_id, record.batch_id, record.sequence);
        CopiedArrays arrays(record.statement);
        const char* sql = record.statement.sql;
        int result_format = record.statement.result_format;
        (void)queue_statement(state, record.operation, record.table, record.object_id, sql, arrays.count(),
                              arrays.types, arrays.values, arrays.lengths,
                              arrays.formats, result_format, record.expected_status,
                              std::move(record.statement));
    }
}

// ---------------------------------------------------------------------------------------------
// Connection loss and the background reset

// Every write not known to be committed, in send order, goes back to the resend queue and from
// there into the new frame batch: the older statements of a row that a newer one writes again
// are left out, so that the resend never puts old values back.
static void requeue_lost_writes(DbState& state) {
    std::vector<DbPendingResult> records = std::move(state.resend_queue);
    state.resend_queue.clear();
    auto take = [&](DbPendingResult& record) {
        if (record.kind == DB_PENDING_STATEMENT) records.push_back(std::move(record));
    };
    for (DbPendingResult& record : state.consumed_statements) take(record);
    for (size_t i = size_t(state.pending_head); i < state.pending_results.size(); ++i) take(state.pending_results[i]);
    for (DbPendingResult& record : state.unsent) take(record);
    state.consumed_statements.clear();
    state.pending_results.clear();
    state.pending_head = 0;
    state.prepare_due = DbPendingResult{};
    state.unsent.clear();
    state.unsynced_count = 0;
    state.current_batch_id = 0;
    state.batch_started_at = 0;
    state.batch_aborted = false;
    state.output_blocked = false;
    state.unflushed_bytes = 0;
    state.output_backpressure = false;
    state.backpressure_started_at = 0;

    DbWriteKeySet newer_rows;
    std::vector<DbPendingResult> kept;
    for (size_t i = records.size(); i-- > 0;) {
        DbPendingResult& record = records[i];
        bool written_later =
            record.object_id != 0 && !newer_rows.insert(DbWriteKey{record.table, record.object_id}).second;
        // A later volume update of an order touches no row when the insert is lost, so it does not
        // stand in for the insert: the live order is marked for a new one all the same.
        bool order_insert = record.operation == "create" && (record.table == "ask_orders" || record.table == "bid_orders");
        if (written_later && !order_insert) continue;
        if (!state.draining && requeue_marks_live_object(record.operation, record.table) &&
            db_requeue_mark_live_object(record.table, record.object_id))
            continue;
        if (written_later) continue;
        kept.push_back(std::move(record));
    }
    std::reverse(kept.begin(), kept.end());
    state.resend_queue = std::move(kept);
    send_resends(state);
}

void db_connection_lost(DbState& state) {
    if (state.connection_lost || !state.pipeline_active || !state.connection) return;
    state.connection_lost = true;
    state.lost_at = perf_now();
    state.reconnect = DbRetry{};
    db_retry_failed(state.reconnect, state.lost_at);
    state.reconnect_attempts = 0;
    state.reset_polling = false;
    log_error(TOPIC_DATABASE, "Database connection lost: %", one_line(connection_error(state)));
    requeue_lost_writes(state);
    // The backend that held the prepared statements is gone: the reset one prepares anew.
    db_forget_prepared(state);
}

static void reset_failed(DbState& state, std::string_view reason) {
    state.reset_polling = false;
    db_retry_failed(state.reconnect, perf_now());
    log_warning(TOPIC_DATABASE, "Database reconnect attempt % failed, next in % s: %", state.reconnect_attempts,
                db_backoff_seconds(state.reconnect.failures), one_line(reason));
}

static void reset_succeeded(DbState& state) {
    db_forget_prepared(state);
    // The reset connection is a fresh synchronous one: the pipeline starts anew on it.
    state.pipeline_active = false;
    bool started = db_async_start(state);
    state.pipeline_active = true;
    if (!started) {
        reset_failed(state, "the pipeline could not be started on the new connection");
        return;
    }
    f64 down = perf_now() - state.lost_at;
    state.connection_lost = false;
    state.reset_polling = false;
    state.reconnect = DbRetry{};
    state.reconnect_attempts = 0;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", down);
    log_info(TOPIC_DATABASE, "Database connection restored after % s.", std::string_view(seconds));
}

// One step of the reset: starts an attempt when the backoff allows, then polls it as far as
// its socket is ready, without waiting.
static void advance_reset(DbState& state) {
    if (!state.reset_polling) {
        if (!db_retry_due(state.reconnect, perf_now())) return;
        state.reconnect_attempts += 1;
        state.reset_started_at = perf_now();
        if (PQresetStart(state.connection) != 1) {
            reset_failed(state, connection_error(state));
            return;
        }
        state.reset_polling = true;
        // libpq's rule for a connection just started: poll as if it had asked to write.
        state.reset_poll = PGRES_POLLING_WRITING;
    }
    for (int round = 0; round < 64; ++round) {
        bool for_write = state.reset_poll == PGRES_POLLING_WRITING;
        if (db_wait_socket(state.connection, for_write, SteadyClock::now()) == DB_SOCKET_TIMEOUT) break;
        PostgresPollingStatusType polled = PQresetPoll(state.connection);
        if (polled == PGRES_POLLING_OK) {
            reset_succeeded(state);
            return;
        }
        if (polled == PGRES_POLLING_FAILED) {
            reset_failed(state, connection_error(state));
            return;
        }
        state.reset_poll = polled;
    }
    if (perf_now() - state.reset_started_at >= DB_RECONNECT_ATTEMPT_TIMEOUT_SECONDS)
        reset_failed(state, format("no answer within % s", DB_RECONNECT_ATTEMPT_TIMEOUT_SECONDS));
}

// Waits until the reset can go on (its socket is ready or its next attempt is due) or `until`.
static void wait_for_reset(DbState& state, SteadyClock::time_point until) {
    if (state.reset_polling) {
        (void)db_wait_socket(state.connection, state.reset_poll == PGRES_POLLING_WRITING, until);
        return;
    }
    auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<f64>(std::max(state.reconnect.next_at - perf_now(), 0.0)));
    auto end = std::min(until, due);
    auto now = SteadyClock::now();
    if (end <= now) return;
    s64 wait_ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    (void)::poll(nullptr, 0, int(std::min<s64>(wait_ms, INT_MAX)));
}

// A result that ends the session: the server's FATAL or PANIC error, or libpq's own error once
// the connection is bad.
static bool ends_session(const DbState& state, const PGresult* result) {
    if (connection_bad(state)) return true;
    if (PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

s64 db_backlog_count(const DbState& state) { return db_pending_count(state) + s64(state.resend_queue.size()); }

bool db_frame_backlog_full(DbState& state) {
    s64 backlog = db_backlog_count(state);
    if (state.backlog_full) {
        // Open again only once the database has caught up well below the bound, so that a
        // backlog at the bound does not open and close the gate every frame.
        if (backlog <= DB_FRAME_BACKLOG_RESUME) state.backlog_full = false;
        return state.backlog_full;
    }
    if (backlog <= DB_FRAME_BACKLOG_LIMIT) return false;
    state.backlog_full = true;
    log_warning(TOPIC_DATABASE, "Database backlog over % statements: the frame flush waits.", DB_FRAME_BACKLOG_LIMIT);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Results

// An error in place of a batch's sync result: the batch's statements all ran, and its commit at
// the sync failed (a deferred constraint, a serialization failure). The sync result still
// follows. The statements of the table that the server names count as failed, so that a write
// that can never commit is dropped after its retries instead of rolling back every later batch;
// without a table every statement of the batch counts.
static void fail_commit(DbState& state, const DbPendingResult& sync, const PGresult* result) {
    state.batch_aborted = true;
    const char* table = PQresultErrorField(result, PG_DIAG_TABLE_NAME);
    bool named = false;
    if (table)
        for (const DbPendingResult& record : state.consumed_statements) named = named || record.table == table;
    std::string_view status(PQresStatus(PQresultStatus(result)));
    std::string_view message(PQresultErrorMessage(result));
    for (DbPendingResult& record : state.consumed_statements) {
        if (record.batch_id != sync.batch_id || record.outcome != DB_STATEMENT_OK) continue;
        if (named && record.table != table) continue;
        record.outcome = DB_STATEMENT_FAILED;
        log_error(TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", record.batch_id,
                  record.sequence, record.operation, record.table, record.object_id, status, message);
    }
}

// A statement of the batch at the head gets no result of its own: the batch's sync result came
// first. The statement and every later one of its batch (with any prepare behind them, whose
// fate is unknown and which the next use sends again) settle as skipped, and the sync result
// then closes the batch as rolled back.
static void skip_rest_of_batch(DbState& state) {
    state.batch_aborted = true;
    if (state.prepare_due.prepare_follows >= 0) {
        state.prepared[size_t(state.prepare_due.prepare_follows)].stage = DB_PREPARE_NONE;
        state.prepare_due = DbPendingResult{};
    }
    while (state.pending_head < s64(state.pending_results.size()) &&
           state.pending_results[size_t(state.pending_head)].kind == DB_PENDING_STATEMENT) {
        DbPendingResult record = std::move(state.pending_results[size_t(state.pending_head)]);
        state.pending_head += 1;
        if (record.prepare_follows >= 0) {
            state.prepared[size_t(record.prepare_follows)].stage = DB_PREPARE_NONE;
            record.prepare_follows = -1;
        }
        record.outcome = DB_STATEMENT_SKIPPED;
        log_error(TOPIC_DATABASE, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.",
                  record.batch_id, record.sequence, record.operation, record.table, record.object_id);
        state.consumed_statements.push_back(std::move(record));
    }
}

// Results are matched to records in send order, and every batch ends at its own sync result:
// a result that the records did not foresee (one more before the sync, or a sync where a
// statement's result was due) closes its batch as rolled back there, so that the records never
// go out of step with the results of the batches behind it.
void db_async_handle_result(DbState& state, PGresult* result) {
    ExecStatusType arrived = PQresultStatus(result);
    if (state.prepare_due.prepare_follows >= 0) {
        if (arrived == PGRES_PIPELINE_SYNC) {
            skip_rest_of_batch(state);
        } else {
            handle_prepare_result(state, state.prepare_due, result);
            state.prepare_due = DbPendingResult{};
            return;
        }
    }
    if (state.pending_head >= s64(state.pending_results.size())) return;
    DbPendingResult& head = state.pending_results[size_t(state.pending_head)];
    if (head.kind == DB_PENDING_SYNC && arrived != PGRES_PIPELINE_SYNC) {
        // The sync result is still to come: the record waits for it.
        if (arrived == PGRES_FATAL_ERROR) {
            fail_commit(state, head, result);
        } else {
            state.batch_aborted = true;
            log_error(TOPIC_DATABASE, "db pipeline batch=% expected sync, got %: %", head.batch_id,
                      std::string_view(PQresStatus(arrived)), std::string_view(PQresultErrorMessage(result)));
        }
        return;
    }
    if (head.kind == DB_PENDING_STATEMENT && arrived == PGRES_PIPELINE_SYNC) skip_rest_of_batch(state);
    if (state.pending_head >= s64(state.pending_results.size())) return;
    DbPendingResult record = std::move(state.pending_results[size_t(state.pending_head)]);
    state.pending_head += 1;
    ExecStatusType status = PQresultStatus(result);
    f64 now = perf_now();
    if (record.prepare_follows >= 0) {
        state.prepare_due.prepare_follows = record.prepare_follows;
        state.prepare_due.batch_id = record.batch_id;
        state.prepare_due.sequence = record.sequence;
        state.prepare_due.operation = record.operation;
        state.prepare_due.table = record.table;
        state.prepare_due.object_id = record.object_id;
        record.prepare_follows = -1;
    }
    if (record.kind == DB_PENDING_SYNC) {
        bool committed = false;
        if (state.batch_aborted) {
            log_error(TOPIC_DATABASE, "db pipeline batch rolled back id=% statements=% elapsed_ms=%", record.batch_id,
                      record.statement_count, perf_format_ms(perf_ms(record.batch_started_at, now)));
        } else {
            log_verbose(TOPIC_DATABASE, "db pipeline batch committed id=% statements=% elapsed_ms=% pending_results=%",
                        record.batch_id, record.statement_count,
                        perf_format_ms(perf_ms(record.batch_started_at, now)), db_pending_count(state));
            committed = true;
        }
        state.batch_aborted = false;
        settle_consumed_batch(state, committed);
        return;
    }

    if (status == PGRES_PIPELINE_ABORTED) {
        state.batch_aborted = true;
        record.outcome = DB_STATEMENT_SKIPPED;
        log_error(TOPIC_DATABASE, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.",
                  record.batch_id, record.sequence, record.operation, record.table, record.object_id);
    } else if (status == record.expected_status) {
        record.outcome = DB_STATEMENT_OK;
        if (very_verbose_logged())
            log_very_verbose(TOPIC_DATABASE, "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%",
                             record.batch_id, record.sequence, record.operation, record.table, record.object_id,
                             std::string_view(PQresStatus(status)), perf_format_ms(perf_ms(record.sent_at, now)));
    } else {
        state.batch_aborted = true;
        record.outcome = DB_STATEMENT_FAILED;
        log_error(TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", record.batch_id,
                  record.sequence, record.operation, record.table, record.object_id,
                  std::string_view(PQresStatus(status)), std::string_view(PQresultErrorMessage(result)));
    }
    state.consumed_statements.push_back(std::move(record));
}

void db_async_compact_results(DbState& state) {
    s64 size = s64(state.pending_results.size());
    if (state.pending_head == 0) return;
    if (state.pending_head == size) {
        state.pending_results.clear();
        state.pending_head = 0;
        return;
    }
    // Matched records also leave while later batches are still out, so a database that lags for
    // a long time does not keep every record ever sent. Removing the prefix only once it is at
    // least half of the queue keeps the cost per record constant.
    if (state.pending_head >= 64 && state.pending_head * 2 >= size) {
        state.pending_results.erase(state.pending_results.begin(),
                                    state.pending_results.begin() + state.pending_head);
        state.pending_head = 0;
    }
}

void db_async_pump(DbState& state) {
    if (!state.pipeline_active || !state.connection) return;
    if (!db_async_on_owner_thread(state, "pump")) return;

    if (!state.connection_lost && connection_bad(state)) db_connection_lost(state);
    if (state.connection_lost) {
        advance_reset(state);
        if (state.connection_lost) return;
    }

    int flushed = PQflush(state.connection);
    if (flushed < 0) {
        db_connection_lost(state);
        return;
    }
    state.output_blocked = flushed == 1;
    if (flushed == 0) state.unflushed_bytes = 0;
    feed_unsent(state);
    if (connection_bad(state)) {
        db_connection_lost(state);
        return;
    }
    if (flushed == 1 && !state.output_backpressure) {
        state.output_backpressure = true;
        state.backpressure_started_at = perf_now();
        log_verbose(TOPIC_DATABASE, "db pipeline output backpressure began pending_results=%", db_pending_count(state));
    } else if (flushed == 0 && state.output_backpressure) {
        log_verbose(TOPIC_DATABASE, "db pipeline output backpressure cleared elapsed_ms=%",
                    elapsed_ms_text(state.backpressure_started_at));
        state.output_backpressure = false;
        state.backpressure_started_at = 0;
    }

    if (!PQconsumeInput(state.connection)) {
        if (connection_bad(state)) {
            db_connection_lost(state);
        } else {
            log_error(TOPIC_DATABASE, "db pipeline input failed: %", connection_error(state));
        }
        return;
    }

    s64 rounds = 0;
    while (state.pending_head < s64(state.pending_results.size()) || state.prepare_due.prepare_follows >= 0) {
        if (PQisBusy(state.connection)) break;
        if (PGresult* result = PQgetResult(state.connection)) {
            if (ends_session(state, result)) {
                PQclear(result);
                db_connection_lost(state);
                return;
            }
            db_async_handle_result(state, result);
            PQclear(result);
        }
        ++rounds;
        // Each statement takes its result and the end of it, and a prepare behind it two more.
        if (rounds > 4 * s64(state.pending_results.size()) + 8) {
            log_error(TOPIC_DATABASE, "db pipeline pump guard exhausted pending_results=%", db_pending_count(state));
            break;
        }
    }
    send_resends(state);
    db_async_compact_results(state);
}

// ---------------------------------------------------------------------------------------------
// Drains and barriers

bool db_async_drain(DbState& state, f64 timeout_seconds, DbDrainOnLoss on_loss) {
    if (!state.pipeline_active) return true;
    if (!db_async_on_owner_thread(state, "drain")) return false;
    f64 start = perf_now();
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                             std::chrono::duration<f64>(std::max(timeout_seconds, 0.0)));
    s64 outstanding = db_pending_count(state) + state.unsynced_count;
    if (outstanding > 0) log_verbose(TOPIC_DATABASE, "db pipeline drain began pending=%", outstanding);

    state.draining = true;
    bool ok = true;
    auto timed_out = [&] {
        if (SteadyClock::now() < deadline) return false;
        log_error(TOPIC_DATABASE, "db pipeline drain timed out after %ms pending_results=%", elapsed_ms_text(start),
                  db_pending_count(state));
        return true;
    };
    for (;;) {
        // The operator who signals again does not want to wait for the database any longer.
        if (server_stop_signal_count.load() >= 2) {
            log_error(TOPIC_DATABASE, "db pipeline drain ended by a second stop signal pending_results=%",
                      db_pending_count(state));
            ok = false;
            break;
        }
        if (!db_async_sync_frame(state)) {
            ok = false;
            break;
        }
        if (db_pending_count(state) == 0 && !state.connection_lost) break;
        db_async_pump(state);
        if (!state.connection_lost && connection_bad(state)) db_connection_lost(state);
        if (state.connection_lost) {
            if (on_loss == DB_DRAIN_STOPS) {
                log_error(TOPIC_DATABASE, "db pipeline drain stopped: connection lost pending_results=%: %",
                          db_pending_count(state), connection_error(state));
                ok = false;
                break;
            }
            if (timed_out()) {
                ok = false;
                break;
            }
            // In slices, so that a second stop signal is seen at once.
            wait_for_reset(state, std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(100)));
            continue;
        }
        // Statements requeued by a rolled-back batch are synced by the next round.
        if (db_pending_count(state) == 0) continue;
        int flushed = PQflush(state.connection);
        if (flushed < 0) {
            db_connection_lost(state);
            continue;
        }
        bool for_write = flushed == 1 || !state.unsent.empty();
        if (timed_out()) {
            ok = false;
            break;
        }
        auto until = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(100));
        if (db_wait_socket(state.connection, for_write, until) == DB_SOCKET_FAILED) {
            if (connection_bad(state)) {
                db_connection_lost(state);
                continue;
            }
            log_error(TOPIC_DATABASE, "db pipeline socket poll failed: %", connection_error(state));
            ok = false;
            break;
        }
    }
    state.draining = false;
    if (ok && outstanding > 0)
        log_verbose(TOPIC_DATABASE, "db pipeline drain complete pending=% elapsed_ms=%", outstanding,
                    elapsed_ms_text(start));
    return ok;
}

bool db_sync_barrier_begin(DbState& state, std::string_view reason, f64 timeout_seconds, DbDrainOnLoss on_loss) {
    if (!state.pipeline_active) return true;
    f64 start = perf_now();
    log_verbose(TOPIC_DATABASE, "db synchronous barrier begin reason=\"%\" pending_results=% unsynced=%", reason,
                db_pending_count(state), state.unsynced_count);
    if (!db_async_drain(state, timeout_seconds, on_loss)) return false;
    if (PQexitPipelineMode(state.connection) != 1) {
        log_error(TOPIC_DATABASE, "Could not leave PostgreSQL pipeline mode: %", connection_error(state));
        return false;
    }
    state.pipeline_active = false;
    log_verbose(TOPIC_DATABASE, "db synchronous barrier ready reason=\"%\" elapsed_ms=%", reason,
                elapsed_ms_text(start));
    return true;
}

bool db_sync_barrier_end(DbState& state, std::string_view reason) {
    if (!db_async_start(state)) return false;
    log_verbose(TOPIC_DATABASE, "db synchronous barrier end reason=\"%\"", reason);
    return true;
}

bool db_async_shutdown(DbState& state) {
    if (!state.pipeline_active) return true;
    f64 start = perf_now();
    log_info(TOPIC_DATABASE, "db pipeline shutdown drain begin pending_results=% unsynced=%", db_pending_count(state),
             state.unsynced_count);
    bool ok = db_sync_barrier_begin(state, "shutdown", DB_SHUTDOWN_TIMEOUT_SECONDS, DB_DRAIN_RECONNECTS);
    state.shutdown_drain_failed = !ok;
    if (ok) log_info(TOPIC_DATABASE, "db pipeline shutdown drain complete elapsed_ms=%", elapsed_ms_text(start));
    return ok;
}

DbSyncBarrier::DbSyncBarrier(DbState& state, std::string_view reason, f64 timeout_seconds)
    : state_(state), reason_(reason) {
    if (!state_.pipeline_active) {
        ok_ = true;
        return;
    }
    ok_ = db_sync_barrier_begin(state_, reason_, timeout_seconds);
    left_pipeline_ = ok_ && !state_.pipeline_active;
}

DbSyncBarrier::~DbSyncBarrier() {
    if (left_pipeline_) (void)end();
}

bool DbSyncBarrier::end() {
    if (!left_pipeline_) return true;
    left_pipeline_ = false;
    return db_sync_barrier_end(state_, reason_);
}
