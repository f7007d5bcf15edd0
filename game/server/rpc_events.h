// Server-to-client RPC events: byte 10 (RPC_EVENT), the u16 RPC_SERVER_ID of the event, the u64
// call id of the request being handled (0 outside a request), then the event's arguments.
#pragma once

#include "engine/protocol.h"
#include "engine/types.h"

enum class RPC_SERVER_ID : u16 {
    WORLD_CLOCK_SNAPSHOT = 17,
};

// WORLD_CLOCK_SNAPSHOT: the f64 elapsed game seconds and the f64 rate.
void pack_rpc_world_clock_snapshot(Packet& packet, f64 elapsed_game_seconds, f64 rate);
