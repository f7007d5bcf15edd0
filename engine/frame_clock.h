// The monotonic clock of frame timing and the main loop's process-wide state.
#pragma once

#include <atomic>
#include <string>

#include "engine/types.h"

// Seconds since program start on the monotonic clock.
f64 perf_now();
// (perf_now() - start) x 1000, or 0 when the clock reads earlier than start.
f64 perf_elapsed_ms(f64 start);
// (end - start) x 1000, or 0 when end < start.
f64 perf_ms(f64 start, f64 end);
// Exactly three digits after the point: 16.5 -> "16.500".
std::string perf_format_ms(f64 ms);

// Cleared by a stop signal, a start-up failure and shut-down; written from a signal handler.
extern std::atomic<bool> server_running;
// Number of the signal that stopped the loop (0: none).
extern std::atomic<s32> server_stop_signal;
// Stop signals received; a second one ends the shut-down's wait for the database at once.
extern std::atomic<s32> server_stop_signal_count;
// Frames completed; the frame= of log lines.
extern std::atomic<u64> frame_counter;
// Sum of the unclamped frame times since the loop began, in seconds.
extern f64 server_uptime;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<s32>::is_always_lock_free,
              "the signal handler writes these");
