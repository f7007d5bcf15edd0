// The server's lifecycle: start-up brings every subsystem up in a fixed order, the load fills
// the in-memory world from the database, shut-down stops everything and writes what is still
// dirty. All of it runs on the main thread while no chunk-group thread is stepping.
#pragma once

#include <enet/enet.h>

#include <string>

#include "game/server/database_backoff.h"
#include "game/server_config.h"

// The client host (one per process): created by init, serviced by the frame loop.
extern ENetHost* client_host;

// Exit status of the process after shut-down: 1 when a start-up step failed or the shut-down
// could not write the persistent state.
extern int server_exit_status;

// Installs this server's row writes and replication senders as the world's outbox.
void install_server_outbox();

// Start-up. Success leaves server_running set; a failure logs its reason, clears it and sets
// the exit status 1. A failed migration ends the process with status 1 from inside.
void init(const ServerConfig& config);
// Reads the persistent state on the synchronous main connection, in order; with `reset` (the
// debug world reset) the runtime caches and the tables of persistent state are emptied first.
// False at the first failed read, which has logged its line.
[[nodiscard]] bool load_persistent_server_state(bool reset);
// Never fails; tolerates every partly started state.
void shutdown_server();
// The debug reset of the live world: every client is disconnected (with the data below), the
// chunk groups and the generation workers stop, the tile map is freed and built again with new
// group threads, and the object id counters start at 1. The players, claims, contracts and
// stockpiles stay until the caller reloads them; the generation workers stay stopped.
void reset_world_state();
inline constexpr u32 WORLD_RESET_DISCONNECT_DATA = 0x45565253;

// The world clock's part of the frame: advance the clock with the clamped frame time,
// broadcast it every 10 s to every logged-in client, write it every 30 s while a connection
// exists; a failed write is tried again on the database backoff (on server_uptime).
void update_world_clock(f64 dt);
extern DbRetry world_clock_persist_retry;
// Writes the clock now; false (and nothing logged) without a connection.
[[nodiscard]] bool persist_world_clock();

// Per-frame hooks that do nothing yet.
void update();
void post_update();
// Resets the main thread's temporary storage.
void end_of_frame();
