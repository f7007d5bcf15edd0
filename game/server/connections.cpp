#include "game/server/connections.h"

#include "engine/logging.h"
#include "game/server/rpc_events.h"
#include "game/world_clock.h"

s64 logged_in_count = 0;

void process_network(const ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            log_connection("CONNECT", event.peer);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            log_connection("DISCONNECT", event.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            break;
        case ENET_EVENT_TYPE_NONE:
            break;
    }
    if (event.packet) enet_packet_destroy(event.packet);
}

// Nobody can be logged in until logins exist, so there is no recipient yet.
void packet_broadcast(const Packet& packet) { (void)packet; }

void broadcast_world_clock_snapshot() {
    Packet packet;
    pack_rpc_world_clock_snapshot(packet, world_clock.elapsed_game_seconds, world_clock.rate);
    packet_broadcast(packet);
}
