// The frame loop of the main thread: networking, commands, the chunk-group step, replication
// and persistence, once per pass, paced only by the 10 ms wait of the client host service.
#pragma once

#include <span>

#include "engine/types.h"

// One frame's phase timings in milliseconds.
struct FramePerf {
    f64 total = 0;
    f64 network = 0;
    f64 commands = 0;
    f64 pre = 0;
    f64 init_acks = 0;
    f64 post = 0;
    f64 migrate = 0;
    f64 sim = 0;
    f64 replication = 0;
    f64 persistence = 0;
    f64 flush = 0;
    f64 eof = 0;
};

// The loop's own cadence state.
struct FrameLoopState {
    f64 previous_frame_start = 0;
    f64 replication_accumulator = 0;
    f64 last_heartbeat_uptime = 0;
    f64 last_full_persistence_uptime = 0;
    f64 last_entity_persistence_uptime = 0;
    // Failed client host services not yet reported, and when (perf_now) the last report was
    // written; a negative time: none yet.
    u64 client_host_failures = 0;
    f64 last_client_host_failure_report = -1.0;
};

inline constexpr f64 FRAME_TIME_CLAMP = 0.25;
inline constexpr f64 REPLICATION_INTERVAL = 0.1;
inline constexpr f64 FULL_PERSISTENCE_INTERVAL = 300.0;
inline constexpr f64 ENTITY_PERSISTENCE_INTERVAL = 10.0;
inline constexpr f64 PERF_SLOW_FRAME_MS = 16.0;
// The network phase ends after this many events or this long, so a client that sends faster
// than the 10 ms wait cannot starve simulation, replication and persistence.
inline constexpr int NETWORK_EVENTS_PER_FRAME = 256;
inline constexpr f64 NETWORK_PHASE_LIMIT_MS = 50.0;
// The wait of the client host service for its next event; it paces the frame.
inline constexpr f64 CLIENT_HOST_WAIT_MS = 10.0;
// A failed service returns at once; after this many in one network phase the phase sleeps out
// its wait instead of servicing again, so that failures that keep coming cannot spin the loop.
inline constexpr int CLIENT_HOST_FAILURES_PER_FRAME = 256;
inline constexpr f64 CLIENT_HOST_FAILURE_REPORT_INTERVAL = 1.0;

struct FrameAdvance {
    f64 clamped_dt = 0;
    bool heartbeat_due = false;
};

// Adds the unclamped dt to the uptime, decides the heartbeat, clamps dt and adds it to the
// replication accumulator.
FrameAdvance frame_advance(FrameLoopState& state, f64& uptime, f64 dt);
// At most one replication pass per frame: true (and 0.1 s spent) when the accumulator > 0.1.
bool frame_take_replication_pass(FrameLoopState& state);
bool frame_full_persistence_due(FrameLoopState& state, f64 uptime);
bool frame_entity_persistence_due(FrameLoopState& state, f64 uptime);

// What the PERF lines show of one active chunk group.
struct GroupPerf {
    u64 id = 0;
    f64 total_ms = 0;
    f64 pre_ms = 0;
    f64 update_ms = 0;
    f64 post_ms = 0;
    s64 steps = 0;
    s64 chunks = 0;
    s64 entities = 0;
    s64 items = 0;
};

void server_perf_log_frame(const FramePerf& perf, bool heartbeat_due, f64 clamped_dt,
                           std::span<const GroupPerf> active_groups);

void install_server_signal_handlers();
void server_signal_handler(int sig);

// Runs frames until server_running is cleared; at least one.
void run_main_loop();
