// The server test runner: the seven built-in scenarios registered at start-up, and one run of a
// scenario for a client, streamed to it as TEST_EVENTs on channel 1: one LOG per harness line,
// then a DONE with the counts. Main thread, inside the RUN_SERVER_TEST handler.
#pragma once

#include <string_view>

#include "engine/types.h"

struct _ENetPeer;

// Appends the seven scenarios to the harness registry, in their fixed order.
void register_server_tests();
// Runs the registered scenario with exactly this name for the peer; a name that finds none (or a
// case without a run procedure) is answered by a DONE with 0 passed and 1 failed alone.
void run_server_test_for_client(std::string_view name, u64 request, _ENetPeer* peer);
