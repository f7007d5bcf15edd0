// The server's PostgreSQL layer: one record per connection (`DbState`) and the statement
// conventions every row module follows. Opening a connection is in database_connect.h, the
// main connection's pipeline and barriers in database_pipeline.h, the application ids in
// database_ids.h, the dirty queues' take in database_dirty.h, the world clock row in
// database_world_clock.h and the start-up reads in database_startup_reads.h.
//
// Statement conventions: every value is a parameter (integers as binary int8, floats, booleans,
// JSON and strings as text); a statement carries an operation word and a table word
// ("upsert", "blocks") that its log lines and error texts print joined by a dot. The main
// connection is synchronous during start-up and pipelined from the end of start-up to the
// shut-down drain: then a command joins the frame's batch, and blocking reads run inside a
// synchronous barrier. Only the thread that started the pipeline may use it.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/reflection.h"
#include "engine/types.h"
#include "game/block/exchange.h"
#include "game/outbox.h"
#include "game/server/database_backoff.h"

// ---------------------------------------------------------------------------------------------
// Results and statement parameters

inline constexpr Oid DB_OID_UNTYPED = 0;
inline constexpr Oid DB_OID_INT8 = 20;
inline constexpr Oid DB_OID_FLOAT4 = 700;
inline constexpr Oid DB_OID_FLOAT8 = 701;
inline constexpr int DB_FORMAT_TEXT = 0;
inline constexpr int DB_FORMAT_BINARY = 1;

// The four parallel parameter arrays of one statement, with the storage of their values:
// int8 values as 8 big-endian bytes, every text as a NUL-terminated copy made for the call and
// released with the record. The arrays point into the record, so it is neither copied nor
// moved.
struct DbParams {
    static constexpr int MAX = 16;

    int count = 0;
    Oid types[MAX] = {};
    const char* values[MAX] = {};
    int lengths[MAX] = {};
    int formats[MAX] = {};

    DbParams() = default;
    DbParams(const DbParams&) = delete;
    DbParams& operator=(const DbParams&) = delete;

    void add_int8(s64 value);
    void add_u64(u64 value) { add_int8(static_cast<s64>(value)); }
    // SQL NULL with the type and format that the statement asks for.
    void add_null(Oid type, int format);
    // Fixed-point decimal text (float_text); a 32-bit float is widened first.
    void add_float4(f32 value);
    void add_float8(f64 value);
    void add_bool(bool value);
    // Untyped text: the server infers the type (a name, a JSON text, a decimal float).
    void add_text(std::string_view text);

private:
    void add_text_value(Oid type, std::string text);
    char int8_bytes_[MAX][8] = {};
    std::string texts_[MAX];
};

// Big-endian conversions of the int8 wire form.
void db_put_int8(char out[8], s64 value);
s64 db_get_int8(const char* bytes);

// ---------------------------------------------------------------------------------------------
// The connection record

enum DbPendingKind : u8 { DB_PENDING_STATEMENT = 0, DB_PENDING_SYNC = 1 };

// One parameter of a statement kept for a resend.
struct DbParamCopy {
    Oid type = 0;
    s32 offset = -1;  // into DbStatementCopy::bytes; -1: SQL NULL
    s32 length = 0;
    s32 format = 0;
};

// A queued statement as it was sent, so that a rolled-back batch can send it again. The SQL
// text is the caller's constant text.
struct DbStatementCopy {
    const char* sql = nullptr;
    int result_format = 0;
    std::vector<DbParamCopy> params;
    std::string bytes;
};

enum DbStatementOutcome : u8 {
    DB_STATEMENT_WAITING = 0,
    DB_STATEMENT_OK = 1,       // its own result was the expected one
    DB_STATEMENT_FAILED = 2,   // its own result was an error
    DB_STATEMENT_SKIPPED = 3,  // the server skipped it after an earlier failure of its batch
};

// One awaited result of the pipeline, in send order. The operation and table texts are
// constant texts, not copies.
struct DbPendingResult {
    DbPendingKind kind = DB_PENDING_STATEMENT;
    u64 batch_id = 0;
    s64 sequence = 0;  // 1-based position in its batch; 0 for a sync
    std::string_view operation;
    std::string_view table;
    u64 object_id = 0;
    ExecStatusType expected_status = PGRES_COMMAND_OK;
    f64 sent_at = 0;
    s64 statement_count = 0;  // sync only
    f64 batch_started_at = 0;  // sync only
    DbStatementOutcome outcome = DB_STATEMENT_WAITING;
    DbStatementCopy statement;
    // The statement's text is prepared right behind it: the result after its own is that
    // prepare's, for this index in DbState::prepared. -1: none.
    s32 prepare_follows = -1;
};

// How far the connection has prepared one statement text (with its parameter types).
enum DbPrepareStage : u8 {
    DB_PREPARE_NONE = 0,     // the next use goes unprepared and prepares the text after it
    DB_PREPARE_SENT = 1,     // prepared within batch `batch_id`, not yet confirmed
    DB_PREPARE_READY = 2,    // confirmed: every use goes by name
    DB_PREPARE_REFUSED = 3,  // the server refused to prepare it: it stays unprepared
};

// One statement text the pipeline sends by name on this connection. The name is the label
// ("upsert.blocks"), with a short hash of the text when another text has the label already.
struct DbPreparedStatement {
    std::string sql;
    std::vector<Oid> types;
    std::string name;
    DbPrepareStage stage = DB_PREPARE_NONE;
    u64 batch_id = 0;
    s32 next_same_text = -1;  // the same text with other parameter types
};

// The row a statement writes, for the count of consecutive failed batches.
struct DbWriteKey {
    std::string_view table;
    u64 object_id = 0;
    bool operator==(const DbWriteKey&) const = default;
};
struct DbWriteKeyHash {
    size_t operator()(const DbWriteKey& key) const noexcept {
        return std::hash<std::string_view>{}(key.table) * 31 + std::hash<u64>{}(key.object_id);
    }
};

// A statement that fails in this many consecutive batches is dropped, so that one bad row
// cannot roll back every later batch.
inline constexpr s32 DB_POISON_FAILED_BATCHES = 3;
// How much a frame hands to libpq between two tests of whether its output backs up.
inline constexpr s64 DB_OUTPUT_CHECK_BYTES = 32768;
// Deadlines of the waits on the main connection.
inline constexpr f64 DB_FENCE_TIMEOUT_SECONDS = 10.0;
inline constexpr f64 DB_SHUTDOWN_TIMEOUT_SECONDS = 30.0;
// How long one background reset of a lost main connection may take before it counts as failed.
inline constexpr f64 DB_RECONNECT_ATTEMPT_TIMEOUT_SECONDS = 10.0;
// Unsent and unmatched records above which the frame flush takes no ids from the dirty queues:
// the database server, not the frame, limits how fast rows are written.
inline constexpr s64 DB_FRAME_BACKLOG_LIMIT = 20000;
// The backlog at which a closed gate opens again.
inline constexpr s64 DB_FRAME_BACKLOG_RESUME = DB_FRAME_BACKLOG_LIMIT / 2;


// One type-name table: the database's id of each class name of a family, both ways.
struct DbTypeNameTable {
    std::unordered_map<std::string, s64> ids;  // by class name
    std::unordered_map<s64, Type> types_by_id;
    bool loaded = false;  // read back from the database

    void clear() {
        ids.clear();
        types_by_id.clear();
        loaded = false;
    }
};

// Order id -> the positions of its entries in an order cache (one, unless an insert was sent
// twice).
struct DbOrderCacheIndex {
    std::unordered_map<u64, std::vector<u32>> positions;
    size_t entries = 0;
    void clear() {
        positions.clear();
        entries = 0;
    }
};

struct DbState {
    PGconn* connection = nullptr;
    bool pipeline_active = false;
    // The frame flush (and the main loop around task finalisation) is writing: writers of world
    // objects then queue their statement instead of deferring it.
    bool frame_flush_active = false;
    // Statements the pipeline refused to take (not sent, not queued). A writer that fails with
    // this count unchanged refused its row before building a statement.
    s64 refused_sends = 0;
    s64 unsynced_count = 0;
    bool batch_aborted = false;
    std::vector<DbPendingResult> pending_results;
    s64 pending_head = 0;
    u64 next_batch_id = 1;
    u64 current_batch_id = 0;
    f64 batch_started_at = 0;
    bool output_backpressure = false;
    f64 backpressure_started_at = 0;
    u32 owner_thread = 0;
    bool owner_thread_set = false;

    // The type-name tables: the database's ids of the class names.
    DbTypeNameTable entity_types;
    DbTypeNameTable block_types;
    DbTypeNameTable item_types;
    DbTypeNameTable task_types;
    // The exchange's start-up caches: every stored order and transaction, read once at start-up
    // and kept in step with the rows written since (order_rows.h, transaction_rows.h). Plain
    // arrays in load order, then in write order; a deleted order's entry is replaced by the
    // last one.
    std::vector<Cached_Bid_Order> bid_order_cache;
    std::vector<Cached_Ask_Order> ask_order_cache;
    std::vector<Cached_Transaction> transaction_cache;
    // The positions of each order id in its cache, so that a volume update or a delete finds its
    // entries without a walk (order_rows.cpp keeps them; a cache of another size than its index
    // has been replaced and is indexed again).
    DbOrderCacheIndex bid_order_cache_index;
    DbOrderCacheIndex ask_order_cache_index;
    bool caches_loaded = false;

    // Statements and syncs queued while libpq's output was backed up, in send order; the pumps
    // hand them over once the socket takes data again. libpq compacts its output buffer on
    // every statement that it cannot send at once, so a long backlog inside libpq costs the
    // main thread time in proportion to its length for every further statement.
    std::deque<DbPendingResult> unsent;
    bool output_blocked = false;
    // Bytes handed to libpq since its output was last found empty: the backlog test runs once
    // per DB_OUTPUT_CHECK_BYTES rather than once per statement.
    s64 unflushed_bytes = 0;

    // What a rolled-back batch needs so that it loses nothing: the matched statements of the
    // batch being consumed (requeued when its sync reports the rollback), the statements to
    // send again, and the count of consecutive failed batches per row.
    std::vector<DbPendingResult> consumed_statements;
    std::vector<DbPendingResult> resend_queue;
    std::unordered_map<DbWriteKey, s32, DbWriteKeyHash> failed_batches;
    // A drain is waiting: nothing else runs on the main thread, so requeued writes are sent
    // again as they were instead of being left for a frame flush that will not come.
    bool draining = false;
    // The shut-down drain ran out of time or lost the connection: closing does not wait again.
    bool shutdown_drain_failed = false;

    // The connection went bad while pipelined. Until a background reset succeeds, every
    // statement and sync waits in `unsent` (the writes of the lost batches first, in send
    // order), the pipeline counts as active, and the pumps only advance the reset.
    bool connection_lost = false;
    f64 lost_at = 0;
    DbRetry reconnect;  // on perf_now(); the loss counts as the first failure
    s32 reconnect_attempts = 0;
    bool reset_polling = false;  // an attempt is under way
    PostgresPollingStatusType reset_poll = PGRES_POLLING_WRITING;
    f64 reset_started_at = 0;
    // The frame flush's backlog gate is closed (one warning per closing).
    bool backlog_full = false;

    // The statement texts prepared on this connection; a new or reset connection has none.
    // Entries keep their addresses (the text index points into them).
    bool prepare_statements = true;  // false: every statement goes unprepared (the benchmark's baseline)
    std::deque<DbPreparedStatement> prepared;
    std::unordered_map<std::string_view, s32> prepared_by_text;  // first entry of each text
    std::unordered_map<std::string_view, s32> prepared_by_name;
    // The statement whose prepare's result is the next one to arrive (prepare_follows >= 0).
    DbPendingResult prepare_due;
};

// The deferral rule of the world's row writers: pipelined and outside the frame flush, a write
// only marks its object for the flush, which writes it.
inline bool db_writes_deferred(const DbState& state) { return state.pipeline_active && !state.frame_flush_active; }

// Forgets every prepared statement: the connection was replaced or reset.
void db_forget_prepared(DbState& state);

// The main thread's connection.
extern DbState main_db;

// Records not yet matched, sync records and those not yet handed to libpq included.
s64 db_pending_count(const DbState& state);

// ---------------------------------------------------------------------------------------------
// Connection and statement conventions

// Opens the record's connection through db_open_connection (database_connect.h): logs its begin
// and finish lines, or one error line "Connection to database failed: <reason>" whose reason
// never carries the password.
DbResult db_connect(DbState& state, const char* connection_string);
// Drains a pipelined connection first, closes it and resets the record; next_batch_id keeps
// its value. Harmless without a connection.
void db_disconnect(DbState& state);

// A command: queued into the frame batch while pipelined, else run synchronously.
DbResult db_send_or_exec_params(DbState& state, const char* sql, int n, const Oid* types,
                                const char* const* values, const int* lengths, const int* formats,
                                std::string_view operation, std::string_view table, u64 object_id);
DbResult db_send_or_exec_params(DbState& state, const char* sql, const DbParams& params,
                                std::string_view operation, std::string_view table, u64 object_id);

struct [[nodiscard]] DbResultCheck {
    bool ok = false;
    std::string error;
    ExecStatusType status = PGRES_FATAL_ERROR;
};
// The check of every synchronous statement; a failure is logged as a whole line.
DbResultCheck db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                           std::string_view table);
std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table);

// The begin line (very verbose only); returns the uptime the finish line measures from.
f64 db_log_begin(std::string_view operation, std::string_view table, std::string_view sql,
                 std::string_view params_text);
// The finish line (verbose only); rows < 0: none.
void db_log_finish(std::string_view operation, std::string_view table, s32 rows, std::string_view extra,
                   f64 start);

// A text cell; empty for SQL NULL. Valid until the result is cleared.
std::string_view db_text_value(const PGresult* result, int row, int column);
// A binary int8 cell (0 when it is not 8 bytes).
s64 db_int8_value(const PGresult* result, int row, int column);
// A binary float4 cell (0 when it is not 4 bytes).
f32 db_float4_value(const PGresult* result, int row, int column);

// A row writer's statement: queued into the frame batch while pipelined (a refused send is not
// ok with no text: the send has logged why), else run now with its command-ok check and, on
// success, its finish line with `rows` (< 0: none) and `extra` measured from `start`.
DbRowWrite db_write_row(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                        std::string_view table, u64 object_id, s32 rows, f64 start, std::string_view extra = {});

struct [[nodiscard]] DbChunkRead {
    PGresult* result = nullptr;  // the caller clears it; null: nothing to read
    f64 start = 0;               // what the finish line measures from
};
// The rows of a chunk's read: the result prefetched for it, else, when `allow_query`, the
// query run now with binary results (its begin line logged with `params_text`). A result that
// fails its check has been logged and cleared, and gives none.
DbChunkRead db_read_chunk_rows(DbState& state, PGresult* prefetched, bool allow_query, const char* sql,
                               const DbParams& params, std::string_view table, std::string_view params_text);
// The same with the operation word of the begin line and of the check's error line ("read"
// above).
DbChunkRead db_read_chunk_rows(DbState& state, PGresult* prefetched, bool allow_query, const char* sql,
                               const DbParams& params, std::string_view operation, std::string_view table,
                               std::string_view params_text);

struct DbNextId {
    u64 next = 0;
    bool ok = false;
};
// One above the s64 in row 0 of the named text column; refuses a missing column, NULL, a
// negative value and the s64 maximum.
DbNextId parse_next(const PGresult* result, const char* column);

// Stops the process when a parameter array breaks the encoding rules.
void db_assert_params_valid(std::string_view label, int n, const char* const* values, const int* lengths,
                            const int* formats);
// The first min(size, maximum) bytes as lowercase hex pairs joined by spaces, " ..." when cut.
std::string db_hex_preview(std::string_view bytes, s64 maximum);
