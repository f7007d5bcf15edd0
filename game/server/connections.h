// Client connections: the per-frame handling of client host events and queued packets.
#pragma once

#include <enet/enet.h>

#include "engine/types.h"

// Clients currently logged in.
extern s64 logged_in_count;

// One event of the client host: connection lines, login state, the frame's packet queue.
// The event's packet is always destroyed.
void process_network(const ENetEvent& event);
