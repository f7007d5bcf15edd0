#include "game/server/rpc_events.h"

#include "engine/context.h"
#include "engine/packet_codec.h"

static void pack_rpc_event_header(Packet& packet, RPC_SERVER_ID id) {
    packet_write(packet, PACKET_TYPE::RPC_EVENT);
    packet_write(packet, id);
    packet_write(packet, context.network_rpc_call_id);
}

void pack_rpc_world_clock_snapshot(Packet& packet, f64 elapsed_game_seconds, f64 rate) {
    pack_rpc_event_header(packet, RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT);
    packet_write(packet, elapsed_game_seconds);
    packet_write(packet, rate);
}
