// Client connections: the per-frame handling of client host events and queued packets.
#pragma once

#include <enet/enet.h>

#include "engine/types.h"

struct Packet;

// Clients currently logged in.
extern s64 logged_in_count;

// One event of the client host: connection lines, login state, the frame's packet queue.
// The event's packet is always destroyed.
void process_network(const ENetEvent& event);

// Sends the packet to every logged-in player that has a live peer, as one reliable ENet packet
// on channel 0 shared by all recipients.
void packet_broadcast(const Packet& packet);
// Packs a WORLD_CLOCK_SNAPSHOT event of the world clock and hands it to packet_broadcast.
void broadcast_world_clock_snapshot();
