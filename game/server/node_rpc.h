// Remote procedure calls between nodes: byte 4 (NODE_RPC), the u16 RPC_NODE_ID, then the
// arguments in the row's wire order; there is no call id and nothing is ever answered.
//
// RPC_NODE_ID_TABLE rows: X(NAME, id, lower name, argument types in wire order...). Everything
// about an id expands from its row: the enum member, the dispatcher's arm and, per id,
// - `pack_node_rpc_<name>(args...) -> Packet`: the call in the calling thread's temporary storage;
// - `send_node_rpc_<name>(node, args...) -> bool`: to one node that has a link and is connected;
// - `broadcast_node_rpc_<name>(args...)`: to every connected node that is not stale;
// - `handle_node_rpc_<name>(args...)`: the handler, run by `dispatch_rpc_node` with the sending
//   node in the context's `network_node`.
// Main thread only (the node host is serviced there).
#pragma once

#include <string>

#include "engine/packet_codec.h"
#include "engine/protocol.h"
#include "game/server/node_protocol.h"

struct ServerNode;

// clang-format off
#define RPC_NODE_ID_TABLE(X)                  \
    X(DEBUG_PING, 1, debug_ping, std::string)
// clang-format on

#define RPC_NODE_ID_MEMBER_(NAME, value, ...) NAME = value,
enum class RPC_NODE_ID : u16 { NONE = 0, RPC_NODE_ID_TABLE(RPC_NODE_ID_MEMBER_) };
#undef RPC_NODE_ID_MEMBER_

template <RPC_NODE_ID Id, class... A>
struct NodeRpcPack {
    Packet operator()(const A&... args) const {
        Packet packet;
        packet_write(packet, NODE_PACKET_TYPE::NODE_RPC);
        packet_write(packet, Id);
        (packet_write(packet, args), ...);
        return packet;
    }
};

// Defined in node_discovery.cpp, which owns the node list.
bool server_node_send_packet(ServerNode* node, const Packet& packet);
void node_packet_broadcast(const Packet& packet);

template <RPC_NODE_ID Id, class... A>
struct NodeRpcSend {
    bool operator()(ServerNode* node, const A&... args) const {
        return server_node_send_packet(node, NodeRpcPack<Id, A...>{}(args...));
    }
};
template <RPC_NODE_ID Id, class... A>
struct NodeRpcBroadcast {
    void operator()(const A&... args) const { node_packet_broadcast(NodeRpcPack<Id, A...>{}(args...)); }
};

#define RPC_NODE_PROCEDURES_(NAME, value, lower, ...)                                                     \
    inline constexpr NodeRpcPack<RPC_NODE_ID::NAME __VA_OPT__(, ) __VA_ARGS__> pack_node_rpc_##lower{};   \
    inline constexpr NodeRpcSend<RPC_NODE_ID::NAME __VA_OPT__(, ) __VA_ARGS__> send_node_rpc_##lower{};   \
    inline constexpr NodeRpcBroadcast<RPC_NODE_ID::NAME __VA_OPT__(, ) __VA_ARGS__>                       \
        broadcast_node_rpc_##lower{};                                                                     \
    void handle_node_rpc_##lower(__VA_ARGS__);
RPC_NODE_ID_TABLE(RPC_NODE_PROCEDURES_)
#undef RPC_NODE_PROCEDURES_

// The reader after the NODE_RPC byte, from the node that sent it (the caller has put the node in
// the context). A failed read is logged as a malformed NODE_RPC; an id outside the table is
// ignored.
void dispatch_rpc_node(Packet& reader, ServerNode* node);

// Debug pings received since the process started.
extern s64 node_debug_pings_received;
