// The backoff of the database's retried actions (the reset of a lost connection, a periodic
// write that failed): pure arithmetic on a clock the caller chooses, no libpq.
#pragma once

#include "engine/types.h"

// The backoff of a write or a reset that failed: the wait after the n-th consecutive failure
// is 1 s, doubled with every further failure, and never above 30 s.
inline constexpr f64 DB_BACKOFF_FIRST_SECONDS = 1.0;
inline constexpr f64 DB_BACKOFF_MAX_SECONDS = 30.0;
[[nodiscard]] constexpr f64 db_backoff_seconds(s32 failures) {
    f64 wait = DB_BACKOFF_FIRST_SECONDS;
    for (s32 i = 1; i < failures && wait < DB_BACKOFF_MAX_SECONDS; ++i) wait *= 2;
    return wait < DB_BACKOFF_MAX_SECONDS ? wait : DB_BACKOFF_MAX_SECONDS;
}

// Consecutive failures of one retried action and when it may run again (seconds on the caller's
// clock).
struct DbRetry {
    s32 failures = 0;
    f64 next_at = 0;
};
[[nodiscard]] inline bool db_retry_due(const DbRetry& retry, f64 now) { return retry.failures == 0 || now >= retry.next_at; }
inline void db_retry_failed(DbRetry& retry, f64 now) {
    retry.failures += 1;
    retry.next_at = now + db_backoff_seconds(retry.failures);
}
inline void db_retry_succeeded(DbRetry& retry) { retry = DbRetry{}; }
