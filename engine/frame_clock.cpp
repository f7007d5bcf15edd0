/*
 * Measures time as seconds from an origin taken during static initialisation, and defines the main
 * loop's shared flags and counters.
 */
#include "engine/frame_clock.h"

#include <chrono>
#include <cstdio>

std::atomic<bool> server_running{true};
std::atomic<s32> server_stop_signal{0};
std::atomic<s32> server_stop_signal_count{0};
std::atomic<u64> frame_counter{0};
// Not atomic, unlike the values above, so use from several threads needs its own synchronisation.
f64 server_uptime = 0;

static const auto program_start = std::chrono::steady_clock::now();

f64 perf_now() {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now() - program_start).count();
}

f64 perf_elapsed_ms(f64 start) { return perf_ms(start, perf_now()); }

f64 perf_ms(f64 start, f64 end) { return end < start ? 0.0 : (end - start) * 1000.0; }

std::string perf_format_ms(f64 ms) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.3f", ms);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}
