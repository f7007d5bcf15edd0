// The main connection's nonblocking pipeline and its synchronous barriers: every write of a
// frame joins one batch closed by one pipeline sync; blocking reads run inside a barrier that
// leaves pipeline mode for their scope. Only the thread that started the pipeline may use it.
#pragma once

#include <chrono>
#include <string_view>

#include "game/server/database.h"


enum DbSocketWait : u8 { DB_SOCKET_READY = 0, DB_SOCKET_TIMEOUT = 1, DB_SOCKET_FAILED = 2 };
// Waits until the connection's socket is readable, or writable when `for_write`, or `until`
// passes. An interrupted wait counts as a timeout.
[[nodiscard]] DbSocketWait db_wait_socket(PGconn* connection, bool for_write, std::chrono::steady_clock::time_point until);

[[nodiscard]] bool db_async_on_owner_thread(DbState& state, std::string_view operation);
[[nodiscard]] bool db_async_start(DbState& state);
// Queues one statement into the frame batch; `operation` and `table` must be constant texts
// and `sql` a constant text, since the pipeline keeps them until the batch is settled.
[[nodiscard]] bool db_async_send_params(DbState& state, std::string_view operation, std::string_view table, u64 object_id,
                          const char* sql, int n, const Oid* types, const char* const* values, const int* lengths,
                          const int* formats, int result_format, ExecStatusType expected_status);
[[nodiscard]] bool db_async_sync_frame(DbState& state);
// Sends pending output and matches every result that has arrived; never waits. A connection
// found bad is reported once and then reset in the background: each pump advances the reset.
void db_async_pump(DbState& state);
// Marks a pipelined connection lost (logged once) and moves every write not known to be
// committed back into the queue of unsent statements, to be sent again once a reset succeeds.
void db_connection_lost(DbState& state);
// The gate of the frame flush's take from the dirty queues: closes (with one warning) once more
// records than DB_FRAME_BACKLOG_LIMIT wait to be sent or matched, and opens again once no more
// than DB_FRAME_BACKLOG_RESUME wait. True while closed.
[[nodiscard]] bool db_frame_backlog_full(DbState& state);
// Records not yet sent or matched, the statements waiting for a resend included.
s64 db_backlog_count(const DbState& state);
void db_async_handle_result(DbState& state, PGresult* result);
// Requeues the write of a statement of a batch that did not commit.
void db_requeue_pending_write(DbState& state, DbPendingResult& record);
void db_async_compact_results(DbState& state);
// What a drain does when the connection is lost: a barrier stops at once (the frame goes on
// and the background reset takes over); the shut-down keeps resetting until its deadline.
enum DbDrainOnLoss : u8 { DB_DRAIN_STOPS = 0, DB_DRAIN_RECONNECTS = 1 };
// Closes the batch and waits until every result has been matched, or the deadline passes, or
// the connection is lost (see DbDrainOnLoss), or a second stop signal arrives.
[[nodiscard]] bool db_async_drain(DbState& state, f64 timeout_seconds = DB_FENCE_TIMEOUT_SECONDS,
                                  DbDrainOnLoss on_loss = DB_DRAIN_STOPS);
[[nodiscard]] bool db_sync_barrier_begin(DbState& state, std::string_view reason, f64 timeout_seconds = DB_FENCE_TIMEOUT_SECONDS,
                                         DbDrainOnLoss on_loss = DB_DRAIN_STOPS);
[[nodiscard]] bool db_sync_barrier_end(DbState& state, std::string_view reason);
// The shut-down drain: DB_SHUTDOWN_TIMEOUT_SECONDS at most, resetting a lost connection
// meanwhile; a second stop signal ends it at once.
[[nodiscard]] bool db_async_shutdown(DbState& state);

// A synchronous barrier for one scope. Only the barrier that actually left pipeline mode
// re-enters it, so a barrier opened inside another one (or before the pipeline started)
// leaves the connection synchronous until the outer one ends.
class DbSyncBarrier {
public:
    DbSyncBarrier(DbState& state, std::string_view reason, f64 timeout_seconds = DB_FENCE_TIMEOUT_SECONDS);
    ~DbSyncBarrier();
    DbSyncBarrier(const DbSyncBarrier&) = delete;
    DbSyncBarrier& operator=(const DbSyncBarrier&) = delete;

    bool ok() const { return ok_; }
    bool left_pipeline() const { return left_pipeline_; }
    // Re-enters pipeline mode when this barrier left it; ok when there was nothing to do.
    [[nodiscard]] bool end();

private:
    DbState& state_;
    std::string_view reason_;
    bool ok_ = false;
    bool left_pipeline_ = false;
};
