#include "game/server/debug_commands.h"

#include "engine/context.h"
#include "engine/packet_codec.h"
#include "game/chunk.h"
#include "game/server/connections.h"
#include "game/server/rpc_events.h"
#include "game/commands.h"

void pack_debug_group_stats(Packet& packet) {
    packet_write(packet, PACKET_TYPE::DEBUG_GROUP_STATS);
    packet_write(packet, s64(TILEMAP_GROUP_COUNT));
    for (const ChunkGroup& group : tilemap.groups) {
        packet_write(packet, u64(group.id));
        packet_write(packet, s64(group.chunks.size()));
        packet_write(packet, group.entities.count);
        packet_write(packet, s64(group.item_pool.stacks.size()));
    }
}

void send_debug_group_stats() {
    Packet packet;
    pack_debug_group_stats(packet);
    packet_broadcast(packet);
}

void handle_debug_query_game_state(_ENetPeer* peer, Packet& reader) {
    (void)peer;
    world_tile first;
    world_tile second;
    player_id owner;
    (void)packet_read(reader, &first);
    (void)packet_read(reader, &second);
    (void)packet_read(reader, &owner);
}

void send_test_event_ch1(_ENetPeer* peer, u64 request, TEST_EVENT_KIND kind, const std::string& text, s32 passed,
                         s32 failed) {
    (void)server_send_packet(peer, pack_rpc_test_event(request, kind, text, passed, failed), 1);
}

// The scenario runner fills this: until scenarios are registered no name finds one, which is
// answered by a DONE with nothing passed and one failure.
void handle_rpc_run_server_test(std::string, u64 request) {
    send_test_event_ch1(context.network_client.peer, request, TEST_EVENT_KIND::DONE, std::string(), 0, 1);
}

// The debug commands fill this: the world and schema reset.
void handle_rpc_debug_clear_world() {}
// The debug commands fill this: the clock's checks, its write and its broadcast.
void handle_rpc_debug_set_world_clock(f64, f64) {}
