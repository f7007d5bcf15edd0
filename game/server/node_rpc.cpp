/*
 * Decodes a call from another node and runs its handler. The dispatcher reads the id, and a switch
 * expanded from RPC_NODE_ID_TABLE picks the arm that fills a tuple with the row's argument types
 * and moves the values into the handler. A handler's parameters are the wire arguments alone, so
 * it takes the sender from the context.
 */
#include "game/server/node_rpc.h"

#include <tuple>
#include <utility>

#include "definitions.h"
#include "engine/context.h"
#include "game/server/node_discovery.h"

s64 node_debug_pings_received = 0;

namespace {

// The comma fold evaluates left to right, so the arguments are read in the row's order.
template <class... A, size_t... I>
void read_node_rpc_arguments(Packet& reader, std::tuple<A...>& out, std::index_sequence<I...>) {
    ((void)packet_read(reader, &std::get<I>(out)), ...);
}

}  // namespace

void dispatch_rpc_node(Packet& reader, ServerNode* node) {
    RPC_NODE_ID id = RPC_NODE_ID::NONE;
    (void)packet_read(reader, &id);
    if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::NODE_RPC)) return;
    switch (id) {
// The check follows the last read, so a handler does not run on partly read arguments.
#define RPC_NODE_ARM_(NAME, value, lower, ...)                                                            \
    case RPC_NODE_ID::NAME: {                                                                             \
        std::tuple<__VA_ARGS__> args;                                                                     \
        read_node_rpc_arguments(reader, args, std::make_index_sequence<std::tuple_size_v<decltype(args)>>{}); \
        if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::NODE_RPC)) return;                 \
        std::apply([](auto&... values) { handle_node_rpc_##lower(std::move(values)...); }, args);         \
        return;                                                                                           \
    }
        RPC_NODE_ID_TABLE(RPC_NODE_ARM_)
#undef RPC_NODE_ARM_
        default:
            return;
    }
}

void handle_node_rpc_debug_ping(std::string text) {
    ++node_debug_pings_received;
    const ServerNode* sender = context.network_node;
    log_info(TOPIC_NETWORK, "Node RPC debug ping from %: %", server_node_name(sender), text);
}
