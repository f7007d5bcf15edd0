// The messages between the servers of one cluster, over the node host.
//
// Every node message is one reliable ENet packet on channel 0 that opens with a
// NODE_PACKET_TYPE byte. Integers are little-endian without padding; a string is its s64 byte
// count and the bytes (a reader takes counts 0..4096 only); an endpoint is its host string and
// its u16 port; a member of a membership list is its id string and its endpoint.
//
//   HELLO       1, u16 version (1), id, advertise endpoint     each side, once a link is up
//   MEMBERSHIP  2, s64 count (0..4096), the members            the answer to an accepted HELLO
//   HEARTBEAT   3, id                                          once a second to every link
//   NODE_RPC    4, u16 RPC_NODE_ID, the arguments              (game/server/node_rpc.h)
//
// Bytes after a message's last field are ignored. The packers build in the calling thread's
// temporary storage; the readers stand after the type byte, advance the cursor and leave the
// packet's sticky failure flag set when a read fails, so a handler reads every field and tests
// the flag once.
#pragma once

#include <enet/enet.h>

#include <string>
#include <vector>

#include "engine/protocol.h"
#include "engine/reflection.h"
#include "game/server_config.h"

#define NODE_PACKET_TYPE_LIST(X) X(NONE, 0) X(HELLO, 1) X(MEMBERSHIP, 2) X(HEARTBEAT, 3) X(NODE_RPC, 4)
BRIM_ENUM(NODE_PACKET_TYPE, u8, false, NODE_PACKET_TYPE_LIST)

inline constexpr u16 NODE_PROTOCOL_VERSION = 1;
// The most members a reader takes from one MEMBERSHIP.
inline constexpr s64 NODE_MEMBERSHIP_READ_LIMIT = 4096;

// One entry of a membership list.
struct ServerNodeInfo {
    std::string id;
    Cluster_Endpoint advertise;
};

void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint);
void node_packet_write_info(Packet& packet, const ServerNodeInfo& member);
void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members);

// Each true when every read of it succeeded.
[[nodiscard]] bool node_packet_read_endpoint(Packet& packet, Cluster_Endpoint* endpoint);
[[nodiscard]] bool node_packet_read_info(Packet& packet, ServerNodeInfo* member);
// A count outside 0..4096 fails the packet; otherwise the members are read in order, and the
// first one that cannot be read ends the read (the list then ends with it).
[[nodiscard]] bool node_packet_read_members(Packet& packet, std::vector<ServerNodeInfo>* members);

Packet pack_node_hello(const std::string& id, const Cluster_Endpoint& advertise);
Packet pack_node_membership(const std::vector<ServerNodeInfo>& members);
Packet pack_node_heartbeat(const std::string& id);

// One reliable ENet packet of the packet's bytes on channel 0; false for an absent peer or
// packet, or when ENet refuses it (the ENet packet is then destroyed; nothing is retried).
bool server_node_packet_send(ENetPeer* peer, const Packet& packet);
