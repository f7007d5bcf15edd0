#include "game/server/debug_commands.h"

#include "engine/packet_codec.h"
#include "game/chunk.h"
#include "game/server/connections.h"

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
