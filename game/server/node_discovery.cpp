/*
 * Links this server to its peer servers through one ENet host, with the global node_discovery as
 * the shared state. server_nodes_start must run first: it resets that state, opens the host and
 * dials the seeds. The per-frame update then drains host events, resumes attempts whose names have
 * been resolved and runs the timed passes. Received packets are routed by their type byte to the
 * handlers; HELLO and MEMBERSHIP both feed server_node_get_or_add, which grows the list. A record
 * and its ENet peer refer to each other through node.peer and peer->data, so code that changes a
 * link has to consider both.
 */
#include "game/server/node_discovery.h"

#include <utility>

#include "definitions.h"
#include "engine/context.h"
#include "engine/frame_clock.h"
#include "engine/packet_codec.h"
#include "game/server/node_resolver.h"
#include "game/server/node_rpc.h"

NodeDiscovery node_discovery;

namespace {

// The list-full warning is written at most once per message (and per pass).
bool list_full_warned = false;

// Reads the user data that dial, the CONNECT event and the HELLO handler store; null for an
// incoming link that has not introduced itself.
ServerNode* peer_node(const ENetPeer* peer) { return peer ? static_cast<ServerNode*>(peer->data) : nullptr; }

// A node whose link is up counts as connected for dialling, HELLO accepted or not: a seed
// written as a name while the node advertises a number stays a node of its own, and would
// otherwise be dialled anew every 2 s until the host's peers are gone.
bool node_link_up(const ServerNode& node) {
    return node.connected || (node.peer && node.peer->state == ENET_PEER_STATE_CONNECTED);
}

// The limit of 0 selects ENet's default; setting minimum and maximum to the same value fixes the
// time after which an unacknowledged link is dropped.
void configure_node_peer(ENetPeer* peer) { enet_peer_timeout(peer, 0, NODE_PEER_TIMEOUT_MS, NODE_PEER_TIMEOUT_MS); }

// A pending attempt that a new one replaces: no node keeps it, and it goes at once.
void drop_pending_link(ENetPeer* peer) {
    // enet_peer_disconnect_now raises no DISCONNECT event on this side, so the references are
    // cleared here; a leftover node.peer would later refer to whatever link reuses the slot.
    for (ServerNode& node : node_discovery.nodes)
        if (node.peer == peer) node.peer = nullptr;
    peer->data = nullptr;
    enet_peer_disconnect_now(peer, 0);
}

// Starts a link and returns before it is up; the CONNECT event reports success later. Callers have
// already ruled out a node whose link is up, so a peer found on the node here is only a pending
// attempt.
bool dial(ServerNode& node, ENetAddress address) {
    // The address lookups fill in the host alone, so the port comes from the record.
    address.port = node.advertise.port;
    ENetPeer* peer = enet_host_connect(node_discovery.host, &address, NODE_HOST_CHANNEL_COUNT, 0);
    if (!peer) {
        log_warning(TOPIC_NETWORK, "Node discovery: failed to connect to %:%.", node.advertise.host, node.advertise.port);
        return false;
    }
    configure_node_peer(peer);
    // The old attempt is dropped only once the new peer exists, so a failed enet_host_connect
    // leaves it running. ENet may hand back the very slot the node still names, and that one must
    // not be dropped.
    if (node.peer && node.peer != peer) drop_pending_link(node.peer);
    node.peer = peer;
    peer->data = &node;
    return true;
}

void log_unresolved(const Cluster_Endpoint& endpoint) {
    log_warning(TOPIC_NETWORK, "Node discovery: could not resolve seed %:%.", endpoint.host, endpoint.port);
}

// Attempts waiting on the resolver go on with its answers: a found address is dialled (unless
// the node's link came up meanwhile); a failure waits out the spacing from now.
void continue_resolved_attempts(f64 now) {
    for (const NodeResolveAnswer& answer : node_resolver_take_answers()) {
        // The answer carries only the endpoint, so the record is looked up again instead of being
        // held across frames.
        ServerNode* node = server_node_find_by_endpoint(answer.endpoint);
        if (!node) continue;
        if (!answer.ok) {
            log_unresolved(answer.endpoint);
            // Without this a slow failure would be retried at once: asked at 10.0 and failed at
            // 15.0, the name is next tried no earlier than 17.0, not in the reconnect pass of the
            // same frame.
            node->last_connect_attempt = now;
            continue;
        }
        if (node_link_up(*node)) continue;
        (void)dial(*node, answer.address);
    }
}

void service_node_host() {
    ENetEvent event;
    for (int handled = 0; handled < NODE_HOST_EVENTS_PER_FRAME; ++handled) {
        // Zero means no event is waiting and a negative value means an ENet error; both end this
        // frame's service.
        if (enet_host_service(node_discovery.host, &event, 0) <= 0) return;
        server_node_process_event(event);
    }
}

// Unlike the immediate form, this keeps the peer until the other side acknowledges or times out,
// and its DISCONNECT event then does the clean-up.
void disconnect_peer_gracefully(ENetPeer* peer) { enet_peer_disconnect(peer, 0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups

bool cluster_endpoint_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b) {
    // Hosts are compared as text, so two spellings of the same machine are different endpoints.
    return a.port == b.port && a.host == b.host;
}

bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint) {
    return !node_discovery.own_advertise.host.empty() && cluster_endpoint_equal(node_discovery.own_advertise, endpoint);
}

ServerNode* server_node_find_by_id(std::string_view id) {
    // Records known only by endpoint have an empty id; without this test an empty id would match
    // the first of them.
    if (id.empty()) return nullptr;
    for (ServerNode& node : node_discovery.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint) {
    if (endpoint.host.empty()) return nullptr;
    for (ServerNode& node : node_discovery.nodes)
        if (cluster_endpoint_equal(node.advertise, endpoint)) return &node;
    return nullptr;
}

// Searches node.peer rather than peer->data, so it also works when the user data has not been set;
// several records may share a peer, and the first in the list wins.
ServerNode* server_node_find_by_peer(const ENetPeer* peer) {
    if (!peer) return nullptr;
    for (ServerNode& node : node_discovery.nodes)
        if (node.peer == peer) return &node;
    return nullptr;
}

// The view points into the record's own string, so it must be used before the id changes.
std::string_view server_node_name(const ServerNode* node) {
    if (!node || node->id.empty()) return "<unknown>";
    return node->id;
}

ServerNode* server_node_get_or_add(const std::string& id, const Cluster_Endpoint& endpoint) {
    // A match by id wins and keeps its recorded endpoint, even if the caller passes a different
    // one.
    if (ServerNode* node = server_node_find_by_id(id)) return node;
    if (ServerNode* node = server_node_find_by_endpoint(endpoint)) {
        // The record follows the endpoint: if "a" is listed at an endpoint and "b" now introduces
        // itself there, the same record is renamed to "b" and no second one is added.
        if (!id.empty()) node->id = id;
        return node;
    }
    // The 256th node is still added; the 257th gets null, which callers must handle.
    if (node_discovery.nodes.size() >= NODE_LIST_LIMIT) {
        if (!list_full_warned) {
            log_warning(TOPIC_NETWORK, "Node discovery: node list full (256 nodes); ignoring %:%.", endpoint.host,
                        endpoint.port);
            list_full_warned = true;
        }
        return nullptr;
    }
    ServerNode& node = node_discovery.nodes.emplace_back();
    node.id = id;
    node.advertise = endpoint;
    return &node;
}

// ---------------------------------------------------------------------------------------------
// Start, update, shut-down

bool server_nodes_start(const ServerConfig& config) {
    // This forgets the host pointer and every node, so an earlier run must have gone through
    // server_nodes_shutdown first.
    node_discovery = NodeDiscovery{};
    node_discovery.own_id = config.node_id;
    node_discovery.own_advertise = config.node_advertise;
    node_discovery.seeds = config.node_seeds;
    node_discovery.enabled = !node_discovery.own_advertise.host.empty();
    list_full_warned = false;
    if (!node_discovery.enabled) {
        log_info(TOPIC_NETWORK, "Node discovery: single-node server (no node advertise endpoint configured).");
        return true;
    }

    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = node_discovery.own_advertise.port;
    // The two zeros leave incoming and outgoing bandwidth unlimited. The host listens on the
    // advertised port, so peers can dial the endpoint exactly as HELLO states it.
    node_discovery.host = enet_host_create(&address, NODE_HOST_PEER_COUNT, NODE_HOST_CHANNEL_COUNT, 0, 0);
    if (!node_discovery.host) {
        log_error(TOPIC_NETWORK, "Node discovery: could not bind server-to-server host on port %.", address.port);
        return false;
    }
    node_discovery.host->maximumPacketSize = NODE_HOST_MAXIMUM_PACKET_SIZE;

    log_info(TOPIC_NETWORK, "Node discovery: node id=% advertise=%:% seeds=%.", node_discovery.own_id,
             node_discovery.own_advertise.host, node_discovery.own_advertise.port, s64(node_discovery.seeds.size()));
    f64 now = server_uptime;
    // Dialling needs the host, so it comes last. A seed listed twice is tried once: the second
    // call finds the record with an attempt time of now.
    for (const Cluster_Endpoint& seed : node_discovery.seeds) (void)server_node_connect_endpoint(seed, now);
    return true;
}

void server_nodes_update() {
    if (!node_discovery.host) return;
    // Events come first so that the passes below judge nodes by what arrived this frame; a
    // heartbeat waiting in the queue keeps its node from being marked stale.
    service_node_host();
    f64 now = server_uptime;
    continue_resolved_attempts(now);

    if (now - node_discovery.last_heartbeat_pass >= NODE_HEARTBEAT_INTERVAL) {
        for (ServerNode& node : node_discovery.nodes)
            if (node.connected) server_node_send_heartbeat(&node);
        // Taking the current time instead of adding the interval avoids a burst after a long
        // frame: with a pass at 5.0 and the next frame at 8.3, one heartbeat goes out and the next
        // is due at 9.3.
        node_discovery.last_heartbeat_pass = now;
    }

    for (ServerNode& node : node_discovery.nodes) {
        if (!node.connected || node.stale) continue;
        // A node last heard at 20.0 is marked at 30.0 or in the first frame after. The mark is set
        // once, so the warning is written once per silence.
        if (node.last_seen > 0 && now - node.last_seen >= NODE_STALE_AFTER) {
            node.stale = true;
            log_warning(TOPIC_NETWORK, "Node discovery: node stale id=%.", server_node_name(&node));
        }
    }

    if (now - node_discovery.last_reconnect_pass >= NODE_RECONNECT_INTERVAL) {
        list_full_warned = false;
        // Seeds are tried by endpoint, so one that found the list full at an earlier attempt has
        // another chance to get a record.
        for (const Cluster_Endpoint& seed : node_discovery.seeds) (void)server_node_connect_endpoint(seed, now);
        // By index: an attempt may add a node, which would invalidate the list's iterators
        // (never its records).
        for (size_t i = 0; i < node_discovery.nodes.size(); ++i) {
            ServerNode& node = node_discovery.nodes[i];
            // Seed records are met again here, but the spacing test in
            // server_node_connect_endpoint turns away those attempted a moment ago.
            if (node.connected || node.advertise.host.empty()) continue;
            (void)server_node_connect_endpoint(node.advertise, now);
        }
        node_discovery.last_reconnect_pass = now;
    }
}

void server_nodes_shutdown() {
    if (node_discovery.host) {
        for (ServerNode& node : node_discovery.nodes) {
            if (node.peer) enet_peer_disconnect_now(node.peer, 0);
            // The peers live inside the host and are freed with it, so every record must let go
            // before enet_host_destroy. No event will arrive to do this.
            node.peer = nullptr;
            node.connected = false;
        }
        // Links no node uses any more (an earlier link of a re-pointed node, a peer that never
        // introduced itself) go as well.
        ENetHost* host = node_discovery.host;
        for (size_t i = 0; i < host->peerCount; ++i) {
            ENetPeer* peer = &host->peers[i];
            peer->data = nullptr;
            // The peers closed in the loop above are already in the disconnected state and are
            // skipped.
            if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, 0);
        }
        enet_host_destroy(host);
        node_discovery.host = nullptr;
    }
    // Joining waits for a lookup already under way; when no name was ever asked for there is no
    // thread and this returns at once.
    node_resolver_stop();
}

bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now) {
    if (!node_discovery.host || endpoint.host.empty()) return false;
    if (server_node_is_self_endpoint(endpoint)) return false;
    ServerNode* node = server_node_find_by_endpoint(endpoint);
    // The order of the tests matters: a link that is up reports true even inside the spacing,
    // while a pending one falls through and is replaced once the spacing has passed.
    if (node && node_link_up(*node)) return true;
    if (node && now - node->last_connect_attempt < NODE_RECONNECT_INTERVAL) return false;
    if (!node) node = server_node_get_or_add(std::string(), endpoint);
    if (!node) return false;
    // Stamped before the outcome is known, so that a dial that fails immediately is spaced like
    // any other.
    node->last_connect_attempt = now;

    ENetAddress address{};
    // Only a numeric address is accepted here, so the main thread never waits for a name lookup.
    // c_str ends at the first NUL, so a host with one inside could parse as a shorter address; it
    // goes to the resolver, which answers it with a failure.
    if (enet_address_set_host_ip(&address, node->advertise.host.c_str()) == 0 &&
        node->advertise.host.find('\0') == std::string::npos)
        return dial(*node, address);
    // A name: the resolver answers in a later frame, and the attempt goes on then.
    if (!node_resolver_request(node->advertise)) log_unresolved(node->advertise);
    // A name handed to the resolver also gives false, because no link has been started yet.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Events and handlers

void server_node_process_event(const ENetEvent& event) {
    ENetPeer* peer = event.peer;
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            configure_node_peer(peer);
            // An outgoing link already names the node it was dialled for; an incoming one has
            // none until its HELLO.
            peer->data = server_node_find_by_peer(peer);
            // ENet reports CONNECT on both ends, so each side introduces itself without waiting
            // for the other.
            server_node_send_hello(peer);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            // Only the nodes still using this link lose it: an earlier link of a node that a
            // later HELLO re-pointed changes nothing when it closes.
            for (ServerNode& node : node_discovery.nodes) {
                // The loop does not stop at the first match, because records can share a link: a
                // seed dialled as "alpha" that advertises "beta" leaves both records on one peer,
                // and both must be released to be retried.
                if (node.peer != peer) continue;
                node.peer = nullptr;
                // A pending attempt that never got an accepted HELLO only loses its peer; there
                // was no live node to report as gone.
                if (!node.connected) continue;
                node.connected = false;
                node.stale = true;
                log_info(TOPIC_NETWORK, "Node discovery: node disconnected id=%.", server_node_name(&node));
            }
            // ENet reuses peer slots, so the next link in this one must not inherit the node.
            peer->data = nullptr;
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            list_full_warned = false;
            ENetPacket* packet = event.packet;
            if (packet->dataLength == 0) {
                log_warning(TOPIC_NETWORK, "Node discovery: dropping malformed packet.");
            } else {
                Packet reader;
                init_packet_to_read(reader, packet->data, s64(packet->dataLength));
                // If the type byte cannot be read the value stays NONE, which ends in the default
                // case with unknown types and is ignored.
                NODE_PACKET_TYPE type = NODE_PACKET_TYPE::NONE;
                (void)pr_bytes(reader, &type, 1);
                switch (type) {
                    case NODE_PACKET_TYPE::HELLO:
                        // HELLO takes the peer itself, since an incoming link has no node yet; the
                        // other handlers take the node found through the peer and must accept
                        // null.
                        server_node_handle_hello(peer, reader);
                        break;
                    case NODE_PACKET_TYPE::MEMBERSHIP:
                        server_node_handle_membership(peer_node(peer), reader);
                        break;
                    case NODE_PACKET_TYPE::HEARTBEAT:
                        server_node_handle_heartbeat(peer_node(peer), reader);
                        break;
                    case NODE_PACKET_TYPE::NODE_RPC:
                        server_node_handle_rpc(peer_node(peer), reader);
                        break;
                    default:
                        break;
                }
            }
            // A received packet belongs to the receiver. It is released only after the handler has
            // returned, as the reader was set up on its bytes.
            enet_packet_destroy(packet);
            break;
        }
        case ENET_EVENT_TYPE_NONE:
            break;
    }
}

void server_node_handle_hello(ENetPeer* peer, Packet& packet) {
    u16 version = 0;
    std::string id;
    Cluster_Endpoint endpoint;
    (void)packet_read(packet, &version);
    (void)packet_read(packet, &id);
    (void)node_packet_read_endpoint(packet, &endpoint);
    if (server_node_packet_failed(packet, nullptr, NODE_PACKET_TYPE::HELLO)) return;

    // The version is tested before the id and endpoint are used, so a node speaking another
    // version leaves no record.
    if (version != NODE_PROTOCOL_VERSION) {
        log_warning(TOPIC_NETWORK, "Node discovery: rejecting node % with protocol version %.", id, version);
        disconnect_peer_gracefully(peer);
        return;
    }
    if (!node_id_is_valid(id)) {
        log_warning(TOPIC_NETWORK, "Node discovery: rejecting node with invalid id (% bytes).", s64(id.size()));
        disconnect_peer_gracefully(peer);
        return;
    }
    // This also catches the server reaching itself through another spelling of its endpoint, which
    // the textual self test in server_node_connect_endpoint lets through.
    if (id == node_discovery.own_id) {
        log_warning(TOPIC_NETWORK, "Node discovery: rejecting duplicate/self node id %.", id);
        disconnect_peer_gracefully(peer);
        return;
    }

    ServerNode* node = server_node_get_or_add(id, endpoint);
    // With the list full the link stays open without a node and gets no MEMBERSHIP in return.
    if (!node) return;
    // Must be read before the flags below are set; it keeps the join line to real changes when a
    // second link of a live node says HELLO.
    bool was_live = node->connected && !node->stale;
    // An earlier link of this node stays open with its user data: when two nodes dial each
    // other, each sees both links, and closing the one seen second could close both.
    node->peer = peer;
    node->connected = true;
    node->stale = false;
    node->last_seen = server_uptime;
    // An outgoing link may move here from the record it was dialled for to the one matching the
    // announced id; later messages then count for the latter.
    peer->data = node;
    if (!was_live)
        log_info(TOPIC_NETWORK, "Node discovery: node joined id=% endpoint=%:%.", id, endpoint.host, endpoint.port);
    server_node_send_membership(peer);
}

void server_node_handle_membership(ServerNode* node, Packet& packet) {
    std::vector<ServerNodeInfo> members;
    (void)node_packet_read_members(packet, &members);
    if (server_node_packet_failed(packet, node, NODE_PACKET_TYPE::MEMBERSHIP)) return;
    // Only a node whose HELLO was accepted is heard: otherwise any host reaching the port could
    // make this server dial whatever it lists, again every 2 s.
    if (!node || !node->connected) {
        log_warning(TOPIC_NETWORK, "Node discovery: dropping membership from unknown peer.");
        return;
    }
    node->last_seen = server_uptime;
    node->stale = false;
    server_node_merge_membership(members);
}

void server_node_merge_membership(const std::vector<ServerNodeInfo>& members) {
    f64 now = server_uptime;
    for (const ServerNodeInfo& member : members) {
        // The sender lists itself and usually this server too, so the own entry is skipped here to
        // avoid a record for oneself.
        if (member.id.empty() || member.advertise.host.empty() || member.id == node_discovery.own_id) continue;
        if (!node_id_is_valid(member.id)) continue;
        ServerNode* node = server_node_get_or_add(member.id, member.advertise);
        if (!node) continue;
        // Passing lists on closes the mesh: if b is linked to c and a joins b, b's answer names c
        // and a dials it. The spacing test still applies, so repeated lists do not cause repeated
        // dials.
        if (!node->connected) (void)server_node_connect_endpoint(member.advertise, now);
    }
}

void server_node_handle_heartbeat(ServerNode* node, Packet& packet) {
    std::string id;
    (void)packet_read(packet, &id);
    if (server_node_packet_failed(packet, node, NODE_PACKET_TYPE::HEARTBEAT)) return;
    if (!node) return;
    node->last_seen = server_uptime;
    node->stale = false;
    // Only a missing id is filled in; a heartbeat never renames a node that already has one.
    if (node->id.empty() && node_id_is_valid(id)) node->id = std::move(id);
}

void server_node_handle_rpc(ServerNode* node, Packet& packet) {
    if (!node || node->stale) {
        log_warning(TOPIC_NETWORK, "Node discovery: dropping node RPC from unknown/stale peer.");
        return;
    }
    Context copy = context;
    // The node is set on a copy, so RPC code can find the sender through the context while the
    // scope is active.
    copy.network_node = node;
    ContextScope scope(copy);
    dispatch_rpc_node(packet, node);
}

bool server_node_packet_failed(const Packet& packet, const ServerNode* node, NODE_PACKET_TYPE type) {
    if (!packet.failed) return false;
    log_warning(TOPIC_NETWORK, "Dropping malformed node packet type=% from node=%.", enum_member_name(type),
                server_node_name(node));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Membership and senders

std::vector<ServerNodeInfo> server_node_collect_membership() {
    // The own entry comes first, then the nodes not marked stale: with own id a, live b and silent
    // c the list is a, b. Learned nodes start out stale, so mere hearsay is not passed on before
    // contact.
    std::vector<ServerNodeInfo> members;
    if (!node_discovery.own_id.empty()) members.push_back({node_discovery.own_id, node_discovery.own_advertise});
    for (const ServerNode& node : node_discovery.nodes)
        if (!node.id.empty() && !node.advertise.host.empty() && !node.stale) members.push_back({node.id, node.advertise});
    return members;
}

void server_node_send_hello(ENetPeer* peer) {
    if (!peer || !node_discovery.enabled) return;
    (void)server_node_packet_send(peer, pack_node_hello(node_discovery.own_id, node_discovery.own_advertise));
}

void server_node_send_membership(ENetPeer* peer) {
    if (!peer || !node_discovery.enabled) return;
    (void)server_node_packet_send(peer, pack_node_membership(server_node_collect_membership()));
}

void server_node_send_heartbeat(ServerNode* node) {
    if (!node || !node->peer || !node->connected) return;
    (void)server_node_packet_send(node->peer, pack_node_heartbeat(node_discovery.own_id));
}

bool server_node_send_packet(ServerNode* node, const Packet& packet) {
    // Staleness is not tested here, unlike in the broadcast, so a silent node whose link is still
    // up is sent the packet.
    if (!node || !node->peer || !node->connected) return false;
    return server_node_packet_send(node->peer, packet);
}

// A failed send to one node does not stop the rest, and the caller is not told; the packet is only
// read, so the same bytes serve every node.
void node_packet_broadcast(const Packet& packet) {
    for (ServerNode& node : node_discovery.nodes)
        if (node.connected && !node.stale && node.peer) (void)server_node_packet_send(node.peer, packet);
}
