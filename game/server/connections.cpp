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
