/*
 * Turns node messages into bytes and back, and hands finished packets to ENet. Larger parts are
 * built from smaller ones, members from infos and infos from endpoints, and each reader mirrors
 * its writer field by field, so a change in order or type must be made in both. The packers write
 * the type byte that the receiver consumes before calling a reader.
 */
#include "game/server/node_protocol.h"

#include "engine/packet_codec.h"

void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint) {
    packet_write(packet, endpoint.host);
    packet_write(packet, endpoint.port);
}

void node_packet_write_info(Packet& packet, const ServerNodeInfo& member) {
    packet_write(packet, member.id);
    node_packet_write_endpoint(packet, member.advertise);
}

void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members) {
    // Written as s64 because the reader takes exactly that width.
    packet_write(packet, s64(members.size()));
    for (const ServerNodeInfo& member : members) node_packet_write_info(packet, member);
}

bool node_packet_read_endpoint(Packet& packet, Cluster_Endpoint* endpoint) {
    // Both reads run even if the first fails; joining them with && would skip the second.
    bool host = packet_read(packet, &endpoint->host);
    bool port = packet_read(packet, &endpoint->port);
    return host && port;
}

bool node_packet_read_info(Packet& packet, ServerNodeInfo* member) {
    bool id = packet_read(packet, &member->id);
    bool endpoint = node_packet_read_endpoint(packet, &member->advertise);
    return id && endpoint;
}

bool node_packet_read_members(Packet& packet, std::vector<ServerNodeInfo>* members) {
    s64 count = 0;
    if (!packet_read(packet, &count)) return false;
    // Checked before any member is read: -1 and 4097 fail the packet, while 0 gives an empty list.
    if (count < 0 || count > NODE_MEMBERSHIP_READ_LIMIT) return packet_fail(packet);
    // The list grows member by member, so that a short packet announcing thousands of members
    // makes no more entries than it holds; read in full, it holds exactly the count.
    members->clear();
    for (s64 i = 0; i < count; ++i)
        if (!node_packet_read_info(packet, &members->emplace_back())) return false;
    return true;
}

Packet pack_node_hello(const std::string& id, const Cluster_Endpoint& advertise) {
    Packet packet;
    // The type must come first, as the receiver picks the handler by it.
    packet_write(packet, NODE_PACKET_TYPE::HELLO);
    packet_write(packet, NODE_PROTOCOL_VERSION);
    packet_write(packet, id);
    node_packet_write_endpoint(packet, advertise);
    return packet;
}

Packet pack_node_membership(const std::vector<ServerNodeInfo>& members) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::MEMBERSHIP);
    node_packet_write_members(packet, members);
    return packet;
}

Packet pack_node_heartbeat(const std::string& id) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::HEARTBEAT);
    packet_write(packet, id);
    return packet;
}

bool server_node_packet_send(ENetPeer* peer, const Packet& packet) {
    if (!peer || !packet.data) return false;
    // ENet copies the bytes here, so the caller's packet need not outlive the call.
    ENetPacket* enet_packet = enet_packet_create(packet.data, size_t(packet.count), ENET_PACKET_FLAG_RELIABLE);
    if (!enet_packet) return false;
    if (enet_peer_send(peer, 0, enet_packet) != 0) {
        // ENet leaves a refused packet with the caller.
        enet_packet_destroy(enet_packet);
        return false;
    }
    // After a successful send ENet owns the packet and frees it, so it must not be destroyed here.
    return true;
}
