// Node discovery: a server as one node among several.
//
// With an advertise endpoint configured, start-up opens the node host on the advertise port and
// dials the seeds. Each side of a link that comes up says HELLO; an accepted HELLO makes its
// node live and is answered with MEMBERSHIP, the sender's view of the cluster, from which
// further nodes are learned and dialled. Every connected node gets a HEARTBEAT once a second; a
// live node silent for 10 s is marked stale (it stays connected and keeps getting heartbeats,
// and its next HEARTBEAT or MEMBERSHIP clears the mark); lost and failed links are retried
// every 2 s, at most one attempt per endpoint per 2 s. NODE_RPC goes to the node RPC dispatcher
// (game/server/node_rpc.h). Without an advertise endpoint the server is a single node and
// everything here is idle. There is no authentication between nodes.
//
// Node states (`connected`, `stale`, `peer`): learned (false, true, none or a pending link),
// live (true, false, the link whose HELLO was accepted), silent (true, true, that link),
// disconnected (false, true, none). The node list only grows, to at most 256 nodes, and its
// records never move: each node-host peer carries the node it belongs to as its user data.
//
// Main thread only: the node host is serviced by `server_nodes_update` alone, and the handlers,
// the senders and the node list are touched nowhere else.
#pragma once

#include <enet/enet.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol.h"
#include "engine/types.h"
#include "game/server/node_protocol.h"
#include "game/server_config.h"

struct ServerNode {
    std::string id;  // empty while only the endpoint is known
    Cluster_Endpoint advertise;
    ENetPeer* peer = nullptr;  // the link in use for this node
    bool connected = false;    // a HELLO from this node was accepted on `peer`
    bool stale = true;         // left out of membership lists, broadcasts and node RPC dispatch
    f64 last_seen = 0;         // uptime of the last HELLO, MEMBERSHIP or HEARTBEAT; 0 = never
    f64 last_connect_attempt = 0;
};

inline constexpr size_t NODE_HOST_PEER_COUNT = 64;
inline constexpr size_t NODE_HOST_CHANNEL_COUNT = 2;
inline constexpr size_t NODE_LIST_LIMIT = 256;
inline constexpr f64 NODE_HEARTBEAT_INTERVAL = 1.0;
inline constexpr f64 NODE_STALE_AFTER = 10.0;
inline constexpr f64 NODE_RECONNECT_INTERVAL = 2.0;
// The node host's service per frame ends after this many events, so that a flooding peer
// cannot stall the frame.
inline constexpr int NODE_HOST_EVENTS_PER_FRAME = 256;
// Far above the largest MEMBERSHIP (257 members of at most 64-byte ids and 4096-byte hosts),
// far below what ENet would otherwise let one fragment header allocate.
inline constexpr size_t NODE_HOST_MAXIMUM_PACKET_SIZE = 2 * 1024 * 1024;
// A link is dropped only after 30 s without acknowledgements: ENet's default (about 5 s) would
// drop a silent node before it is marked stale, so the silent state could never be seen.
inline constexpr enet_uint32 NODE_PEER_TIMEOUT_MS = 30000;

// The discovery state; `server_nodes_start` resets it.
struct NodeDiscovery {
    bool enabled = false;  // the advertise host is not empty
    std::string own_id;
    Cluster_Endpoint own_advertise;
    std::vector<Cluster_Endpoint> seeds;
    std::deque<ServerNode> nodes;  // in the order learned; never removed
    ENetHost* host = nullptr;      // from start (when enabled and bound) to shut-down
    f64 last_heartbeat_pass = 0;
    f64 last_reconnect_pass = 0;
};
extern NodeDiscovery node_discovery;

// Start-up: false only when the node host cannot be bound (logged), which fails start-up.
[[nodiscard]] bool server_nodes_start(const ServerConfig& config);
// Once per frame, after the client host: services the node host without waiting, then the
// heartbeat, stale and reconnect passes by `server_uptime`.
void server_nodes_update();
// Disconnects every peer of the node host at once, destroys the host and joins the resolver.
void server_nodes_shutdown();

void server_node_process_event(const ENetEvent& event);
// True when the node at the endpoint is connected (or its link is up) or an attempt was
// started; a host name is resolved off the main thread and the attempt goes on in the first
// update after the answer.
bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now);
// The node with the id, else the one at the endpoint (which takes a non-empty id), else a new
// learned node; null when a new node would exceed the list's limit.
ServerNode* server_node_get_or_add(const std::string& id, const Cluster_Endpoint& endpoint);

std::vector<ServerNodeInfo> server_node_collect_membership();
void server_node_merge_membership(const std::vector<ServerNodeInfo>& members);

void server_node_handle_hello(ENetPeer* peer, Packet& packet);
void server_node_handle_membership(ServerNode* node, Packet& packet);
void server_node_handle_heartbeat(ServerNode* node, Packet& packet);
void server_node_handle_rpc(ServerNode* node, Packet& packet);

// The first match, or null.
ServerNode* server_node_find_by_id(std::string_view id);
ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint);
ServerNode* server_node_find_by_peer(const ENetPeer* peer);
bool cluster_endpoint_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b);
bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint);

void server_node_send_hello(ENetPeer* peer);
void server_node_send_membership(ENetPeer* peer);
void server_node_send_heartbeat(ServerNode* node);
// Only to a node that has a peer and is connected.
bool server_node_send_packet(ServerNode* node, const Packet& packet);
// One ENet packet per node that is connected, not stale and has a peer, in list order.
void node_packet_broadcast(const Packet& packet);

// When the packet's read failed: "Dropping malformed node packet type=% from node=%.", true.
bool server_node_packet_failed(const Packet& packet, const ServerNode* node, NODE_PACKET_TYPE type);
// The node's id for log lines; "<unknown>" for none or an empty id.
std::string_view server_node_name(const ServerNode* node);
