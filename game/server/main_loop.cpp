/*
 * Drives the main thread frame by frame until server_running is cleared. A frame measures its dt,
 * reads the network, runs commands and simulation, then replicates, persists and flushes, so that
 * what goes out reflects the step just made. One static FrameLoopState carries timers and failure
 * counts between frames, and small functions on it decide what is due. Simulation and replication
 * use a clamped dt, heartbeats and persistence the unclamped uptime. Phase timings collect in a
 * FramePerf, which reaches the log when the frame was slow or a heartbeat fell due.
 */
#include "game/server/main_loop.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/player.h"
#include "game/server/chunk_hydration.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/connections.h"
#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/debug_commands.h"
#include "game/server/frame_flush.h"
#include "game/server/node_discovery.h"
#include "game/server/persistence_passes.h"
#include "game/server/replication.h"
#include "game/server/server.h"
#include "game/server/starter_state.h"
#include "game/task/task_lifecycle.h"
#include "game/world_clock.h"

// After a 3 s stall uptime grows by 3 but clamped_dt is 0.25, and one heartbeat is due, not three,
// because its timer restarts at the current uptime instead of stepping by 1.
FrameAdvance frame_advance(FrameLoopState& state, f64& uptime, f64 dt) {
    FrameAdvance advance;
    uptime += dt;
    if (uptime - state.last_heartbeat_uptime > 1.0) {
        advance.heartbeat_due = true;
        state.last_heartbeat_uptime = uptime;
    }
    advance.clamped_dt = std::min(dt, FRAME_TIME_CLAMP);
    state.replication_accumulator += advance.clamped_dt;
    return advance;
}

bool frame_take_replication_pass(FrameLoopState& state) {
    if (!(state.replication_accumulator > REPLICATION_INTERVAL)) return false;
    state.replication_accumulator -= REPLICATION_INTERVAL;
    return true;
}

// A true answer also restarts the timer, so the caller must act on it: a second call at the same
// uptime returns false.
bool frame_full_persistence_due(FrameLoopState& state, f64 uptime) {
    if (uptime - state.last_full_persistence_uptime < FULL_PERSISTENCE_INTERVAL) return false;
    state.last_full_persistence_uptime = uptime;
    return true;
}

bool frame_entity_persistence_due(FrameLoopState& state, f64 uptime) {
    if (uptime - state.last_entity_persistence_uptime < ENTITY_PERSISTENCE_INTERVAL) return false;
    state.last_entity_persistence_uptime = uptime;
    return true;
}

// A heartbeat on a fast frame writes just the frame line; a slow frame adds one line per group.
// Equal times keep the earlier group, and an empty span gives id 0 with 0 ms. The total includes
// the network wait, so 10 ms of waiting and 6 ms of work reach the 16 ms limit.
void server_perf_log_frame(const FramePerf& perf, bool heartbeat_due, f64 clamped_dt,
                           std::span<const GroupPerf> active_groups) {
    bool slow = perf.total >= PERF_SLOW_FRAME_MS;
    if (!heartbeat_due && !slow) return;

    u64 slowest_id = 0;
    f64 slowest_ms = 0;
    for (const GroupPerf& group : active_groups) {
        if (group.total_ms > slowest_ms) {
            slowest_ms = group.total_ms;
            slowest_id = group.id;
        }
    }
    u64 frame = frame_counter.load();
    log_file_only(TOPIC_PERF,
                  "[% frame=%] PERF frame dt_ms=%ms total_ms=%ms network_ms=%ms commands_ms=%ms pre_ms=%ms "
                  "init_acks_ms=%ms post_ms=%ms migrate_ms=%ms sim_ms=%ms replication_ms=%ms persistence_ms=%ms "
                  "flush_ms=%ms eof_ms=%ms active_groups=% slowest_group=% slowest_ms=%ms\n",
                  perf_now(), frame, perf_format_ms(clamped_dt * 1000.0), perf_format_ms(perf.total),
                  perf_format_ms(perf.network), perf_format_ms(perf.commands), perf_format_ms(perf.pre),
                  perf_format_ms(perf.init_acks), perf_format_ms(perf.post), perf_format_ms(perf.migrate),
                  perf_format_ms(perf.sim), perf_format_ms(perf.replication), perf_format_ms(perf.persistence),
                  perf_format_ms(perf.flush), perf_format_ms(perf.eof), s64(active_groups.size()), slowest_id,
                  perf_format_ms(slowest_ms));
    if (!slow) return;
    for (const GroupPerf& group : active_groups) {
        log_file_only(TOPIC_PERF,
                      "[% frame=%] PERF group id=% total_ms=%ms pre_ms=%ms update_ms=%ms post_ms=%ms steps=% "
                      "chunks=% entities=% items=%\n",
                      perf_now(), frame, group.id, perf_format_ms(group.total_ms), perf_format_ms(group.pre_ms),
                      perf_format_ms(group.update_ms), perf_format_ms(group.post_ms), group.steps, group.chunks,
                      group.entities, group.items);
    }
}

// Runs in signal context, so it must stay free of locks, allocation and logging. server_running is
// cleared last: whoever sees the loop end finds the signal number already stored.
void server_signal_handler(int sig) {
    server_stop_signal.store(sig);
    server_stop_signal_count.fetch_add(1);
    server_running.store(false);
}

static void install_server_signal_handler(int sig) {
    struct sigaction action {};
    action.sa_handler = server_signal_handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a signal can interrupt a blocking system call; without SA_RESETHAND the
    // handler stays installed, so repeated signals raise the count.
    action.sa_flags = 0;
    if (sigaction(sig, &action, nullptr) != 0) log_warning("Failed to install signal handler for signal %.", sig);
}

void install_server_signal_handlers() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) install_server_signal_handler(sig);
}

static FrameLoopState frame_loop;

// At most one line a second, with the failures counted since the previous line.
static void report_client_host_failures() {
    if (frame_loop.client_host_failures == 0) return;
    // Failures held back stay in the counter for a later frame: after a report at 5.0 s, 40 more
    // by 5.4 s are logged by the first call from 6.0 s on.
    f64 now = perf_now();
    if (frame_loop.last_client_host_failure_report >= 0 &&
        now - frame_loop.last_client_host_failure_report < CLIENT_HOST_FAILURE_REPORT_INTERVAL)
        return;
    log_warning(TOPIC_NETWORK, "Client host service failed (% times).", frame_loop.client_host_failures);
    frame_loop.client_host_failures = 0;
    frame_loop.last_client_host_failure_report = now;
}

// Services the client host until a 10 ms wait passes without an event, bounded per frame.
//
// A service fails at once, before its wait, when it meets a datagram it cannot take (one longer
// than its receive buffer arrives cut short and is refused; the datagram is consumed). The
// phase then services again for the rest of the wait: the frame keeps its pacing, and the
// traffic behind the bad datagram is still read.
static void service_client_host() {
    if (!client_host) return;
    // start stays put and bounds the whole phase, while wait_start moves after each handled event.
    // A failure moves neither: one at 3 ms leaves 7 ms of waiting, whereas an event handled by 3
    // ms opens a new 10 ms wait.
    f64 start = perf_now();
    f64 wait_start = start;
    int handled = 0;
    int failures = 0;
    ENetEvent event;
    while (handled < NETWORK_EVENTS_PER_FRAME) {
        f64 remaining_ms = CLIENT_HOST_WAIT_MS - perf_elapsed_ms(wait_start);
        if (remaining_ms <= 0) break;
        if (failures >= CLIENT_HOST_FAILURES_PER_FRAME) {
            std::this_thread::sleep_for(std::chrono::duration<f64, std::milli>(remaining_ms));
            break;
        }
        // ENet takes whole milliseconds. Rounded down, a remaining 0.4 ms would become 0, a poll
        // without any wait, and end the phase early.
        int result = enet_host_service(client_host, &event, enet_uint32(std::ceil(remaining_ms)));
        if (result == 0) break;
        if (result < 0) {
            ++failures;
            ++frame_loop.client_host_failures;
            continue;
        }
        process_network(event);
        ++handled;
        if (perf_elapsed_ms(start) >= NETWORK_PHASE_LIMIT_MS) break;
        wait_start = perf_now();
    }
    report_client_host_failures();
}

// The figures of the active groups' last frame, in activation order, for the PERF lines.
static std::span<const GroupPerf> active_group_perf() {
    // Static, so its storage is reused and outlives the call; the returned span holds until the
    // next call refills it.
    static std::vector<GroupPerf> figures;
    figures.clear();
    for (const ChunkGroup* group : tilemap.active_groups) {
        figures.push_back(GroupPerf{u64(group->id), group->perf_total_ms, group->perf_pre_ms, group->perf_update_ms,
                                    group->perf_post_ms, group->perf_step_count, group->perf_chunk_count,
                                    group->perf_entity_count, group->perf_item_count});
    }
    return figures;
}

static void run_frame() {
    // Results of earlier batches, before the frame's own time starts.
    if (main_db.pipeline_active) db_async_pump(main_db);

    FramePerf perf;
    f64 t0 = perf_now();
    // Measured from start to start, so it includes the pump above, which perf.total leaves out.
    f64 dt = t0 - frame_loop.previous_frame_start;
    frame_loop.previous_frame_start = t0;

    FrameAdvance advance = frame_advance(frame_loop, server_uptime, dt);
    if (advance.heartbeat_due) {
        log_verbose("heartbeat frame=% t=% active_groups=% chunks=% players=% logged_in=%", frame_counter.load(),
                    server_uptime, s64(tilemap.active_groups.size()), s64(tilemap.chunk_table.size()),
                    player_count(), logged_in_count);
    }
    update_world_clock(advance.clamped_dt);

    f64 phase = perf_now();
    service_client_host();
    server_nodes_update();
    perf.network = perf_elapsed_ms(phase);

    phase = perf_now();
    process_server_commands();
    perf.commands = perf_elapsed_ms(phase);

    phase = perf_now();
    pre_update();
    perf.pre = perf_elapsed_ms(phase);

    phase = perf_now();
    flush_pending_chunk_snapshots();
    flush_pending_init_acks();
    process_pending_starter_states();
    perf.init_acks = perf_elapsed_ms(phase);

    phase = perf_now();
    post_update();
    perf.post = perf_elapsed_ms(phase);

    phase = perf_now();
    migrate_group_crossers();
    perf.migrate = perf_elapsed_ms(phase);

    phase = perf_now();
    run_chunk_groups(advance.clamped_dt);
    perf.sim = perf_elapsed_ms(phase);

    // Row writes and deletions caused by task finalisation are issued at once, not left for the
    // frame flush.
    main_db.frame_flush_active = true;
    (void)finalize_finished_tasks();
    main_db.frame_flush_active = false;

    if (frame_take_replication_pass(frame_loop)) {
        phase = perf_now();
        send_replication_update();
        send_debug_group_stats();
        perf.replication = perf_elapsed_ms(phase);
    }

    // Without a connection the timers are neither asked nor restarted, so an interval that has run
    // out stays due.
    if (main_db.connection) {
        phase = perf_now();
        if (frame_full_persistence_due(frame_loop, server_uptime)) {
            persist_dirty_blocks(false);
            persist_dirty_entities(false);
        }
        if (frame_entity_persistence_due(frame_loop, server_uptime)) persist_dirty_entities(false);
        checkpoint_generated_blocks();
        perf.persistence = perf_elapsed_ms(phase);
    }

    db_flush_frame();

    phase = perf_now();
    // Sends the packets queued during this frame now; otherwise they would wait for the next
    // frame's enet_host_service.
    if (client_host) enet_host_flush(client_host);
    perf.flush = perf_elapsed_ms(phase);

    phase = perf_now();
    end_of_frame();
    perf.eof = perf_elapsed_ms(phase);

    // Can exceed the sum of the phases: the clock update, task finalisation and db_flush_frame
    // have no field of their own.
    perf.total = (perf_now() - t0) * 1000.0;
    // The group figures are gathered only for a frame that writes PERF lines.
    bool perf_lines = advance.heartbeat_due || perf.total >= PERF_SLOW_FRAME_MS;
    server_perf_log_frame(perf, advance.heartbeat_due, advance.clamped_dt,
                          perf_lines ? active_group_perf() : std::span<const GroupPerf>{});

    u64 frames = frame_counter.fetch_add(1) + 1;
    if (frames % 1000000 == 0) log_info("ups: %", 1.0 / advance.clamped_dt);
}

void run_main_loop() {
    // Resetting previous_frame_start to now keeps the first dt near zero instead of the whole
    // perf_now value. server_running is read only between frames, so a stop request lets the
    // current frame finish, flush included.
    frame_loop = FrameLoopState{};
    frame_loop.previous_frame_start = perf_now();
    do {
        run_frame();
    } while (server_running.load());
}
