#include "game/server/connections.h"

#include "engine/logging.h"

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

// The event is packed once the RPC events exist; with no recipient there is nothing to send.
void broadcast_world_clock_snapshot() {}
