// The server's lifecycle: start-up brings every subsystem up in a fixed order, shut-down stops
// them and writes what is still dirty. All of it runs on the main thread while no chunk-group
// thread is stepping.
#pragma once

#include <enet/enet.h>

#include "game/server_config.h"

// The client host (one per process): created by init, serviced by the frame loop.
extern ENetHost* client_host;

// Exit status of the process after shut-down: 1 when a start-up step failed.
extern int server_exit_status;

// Start-up. Success leaves server_running set; a failure logs its reason and clears it.
void init(const ServerConfig& config);
// Never fails; tolerates every partly started state.
void shutdown_server();

// Per-frame hooks that do nothing yet.
void update();
void post_update();
// Resets the main thread's temporary storage.
void end_of_frame();
