// Node discovery in the test's own process: the server's node host against node hosts that the
// test drives, with the uptime set by the test.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/frame_clock.h"
#include "engine/temp_storage.h"
#include "game/server/node_discovery.h"
#include "game/server/node_rpc.h"
#include "tests/support/log_capture.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::packet_bytes;

namespace {

void append_s64(Bytes& out, s64 value) {
    for (int i = 0; i < 8; ++i) out.push_back(u8(u64(value) >> (8 * i)));
}

void append_member(Bytes& out, const std::string& id, const Cluster_Endpoint& endpoint) {
    Packet packet;
    node_packet_write_info(packet, {id, endpoint});
    Bytes bytes = packet_bytes(packet);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes hello(const std::string& id, const Cluster_Endpoint& endpoint) {
    return packet_bytes(pack_node_hello(id, endpoint));
}

Bytes membership(const std::vector<ServerNodeInfo>& members) { return packet_bytes(pack_node_membership(members)); }

// A node host of the test's own on loopback. It dials and accepts links and records what
// happens on them; it can refuse every link that comes up, or greet each with a HELLO.
class RawNode {
public:
    RawNode() {
        static const bool initialized = enet_initialize() == 0;
        (void)initialized;
        for (int attempt = 0; attempt < 8 && !host_; ++attempt) {
            ENetAddress address{};
            enet_address_set_host_ip(&address, "127.0.0.1");
            port = u16(test_support::free_udp_port());
            address.port = port;
            host_ = enet_host_create(&address, 8, 2, 0, 0);
        }
    }
    ~RawNode() {
        if (host_) enet_host_destroy(host_);
    }
    RawNode(const RawNode&) = delete;
    RawNode& operator=(const RawNode&) = delete;

    bool ok() const { return host_ != nullptr; }
    Cluster_Endpoint endpoint() const { return {"127.0.0.1", port}; }

    ENetPeer* dial(u16 to) {
        ENetAddress address{};
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = to;
        ENetPeer* peer = enet_host_connect(host_, &address, 2, 0);
        dialled.push_back(peer);
        pending_.push_back(peer);
        return peer;
    }

    void service(enet_uint32 wait_ms) {
        ENetEvent event;
        int result = enet_host_service(host_, &event, wait_ms);
        while (result > 0) {
            switch (event.type) {
                case ENET_EVENT_TYPE_CONNECT:
                    // A peer slot is reused once its link is gone, so a link is incoming when
                    // it is not one of r's own dials still waiting.
                    if (std::erase(pending_, event.peer) == 0) ++incoming_;
                    connects.push_back(event.peer);
                    if (refuse)
                        enet_peer_disconnect_now(event.peer, 0);
                    else if (greeting)
                        send(event.peer, *greeting);
                    break;
                case ENET_EVENT_TYPE_DISCONNECT:
                    disconnects.push_back(event.peer);
                    break;
                case ENET_EVENT_TYPE_RECEIVE:
                    received.push_back(Bytes(event.packet->data, event.packet->data + event.packet->dataLength));
                    enet_packet_destroy(event.packet);
                    break;
                case ENET_EVENT_TYPE_NONE:
                    break;
            }
            result = enet_host_service(host_, &event, 0);
        }
    }

    bool send(ENetPeer* peer, const Bytes& bytes) {
        ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        if (enet_peer_send(peer, 0, packet) != 0) {
            enet_packet_destroy(packet);
            return false;
        }
        enet_host_flush(host_);
        return true;
    }

    std::vector<Bytes> of_type(NODE_PACKET_TYPE type) const {
        std::vector<Bytes> out;
        for (const Bytes& bytes : received)
            if (!bytes.empty() && bytes[0] == u8(type)) out.push_back(bytes);
        return out;
    }
    // Links that the other side opened.
    size_t incoming() const { return incoming_; }

    u16 port = 0;
    bool refuse = false;
    std::optional<Bytes> greeting;
    std::vector<ENetPeer*> dialled, connects, disconnects;
    std::vector<Bytes> received;

private:
    ENetHost* host_ = nullptr;
    std::vector<ENetPeer*> pending_;
    size_t incoming_ = 0;
};

class NodeDiscoveryInProcess : public ::testing::Test {
protected:
    void TearDown() override {
        server_nodes_shutdown();
        server_uptime = 0;
        reset_temporary_storage();
    }

    // The server as node "s" on a free loopback port.
    bool start(std::vector<Cluster_Endpoint> seeds = {}) {
        server_nodes_shutdown();
        server_uptime = 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            own = {"127.0.0.1", u16(test_support::free_udp_port())};
            ServerConfig config;
            config.node_id = "s";
            config.node_advertise = own;
            config.node_seeds = seeds;
            for (Cluster_Endpoint& seed : config.node_seeds)
                if (seed.host == "own") seed = own;
            if (server_nodes_start(config)) return true;
        }
        return false;
    }

    // One frame of the server, then the raw nodes; the first one's wait paces the loop.
    void step(std::initializer_list<RawNode*> raws) {
        server_nodes_update();
        reset_temporary_storage();
        bool first = true;
        for (RawNode* raw : raws) {
            raw->service(first ? 1 : 0);
            first = false;
        }
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline,
                    std::initializer_list<RawNode*> raws) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            step(raws);
        }
        return true;
    }
    void pump_for(std::chrono::milliseconds duration, std::initializer_list<RawNode*> raws) {
        auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) step(raws);
    }

    test_support::LogCapture log;
    Cluster_Endpoint own;
};

TEST_F(NodeDiscoveryInProcess, HelloIsAnsweredWithMembershipAndHeartbeatsComeFromOneSecondAtLeastOneSecondApart) {
    RawNode p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(start());
    ENetPeer* link = p.dial(own.port);
    ASSERT_TRUE(pump_until([&] { return !p.of_type(NODE_PACKET_TYPE::HELLO).empty(); }, 5s, {&p}));
    EXPECT_EQ(p.of_type(NODE_PACKET_TYPE::HELLO)[0], hello("s", own));

    // An empty host: p is never listed and never dialled.
    ASSERT_TRUE(p.send(link, hello("p", {"", 0})));
    ASSERT_TRUE(pump_until([&] { return !p.of_type(NODE_PACKET_TYPE::MEMBERSHIP).empty(); }, 5s, {&p}));
    Bytes lone{0x02};
    append_s64(lone, 1);
    append_member(lone, "s", own);
    EXPECT_EQ(p.of_type(NODE_PACKET_TYPE::MEMBERSHIP)[0], lone);
    EXPECT_EQ(log.count("Node discovery: node joined id=p endpoint=:0."), 1);

    struct Step {
        f64 uptime;
        size_t heartbeats;  // received by then
    };
    const Step steps[] = {{0.5, 0}, {0.99, 0}, {1.0, 1}, {1.5, 1}, {1.99, 1}, {2.0, 2},
                          {2.5, 2}, {3.2, 3}, {4.1, 3}, {4.2, 4}, {4.9, 4}};
    for (const Step& s : steps) {
        server_uptime = s.uptime;
        auto heartbeats = [&] { return p.of_type(NODE_PACKET_TYPE::HEARTBEAT).size(); };
        (void)pump_until([&] { return heartbeats() >= s.heartbeats; }, 3s, {&p});
        pump_for(60ms, {&p});
        EXPECT_EQ(heartbeats(), s.heartbeats) << "at uptime " << s.uptime;
    }
    Bytes heartbeat = packet_bytes(pack_node_heartbeat("s"));
    for (const Bytes& bytes : p.of_type(NODE_PACKET_TYPE::HEARTBEAT)) EXPECT_EQ(bytes, heartbeat);
}

TEST_F(NodeDiscoveryInProcess, ANodeSilentForTenSecondsIsStaleOnceAndOneNeverHeardAfterUptimeZeroNever) {
    RawNode r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(start());
    ENetPeer* first = r.dial(own.port);
    ENetPeer* second = r.dial(own.port);
    ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::HELLO).size() == 2; }, 5s, {&r}));

    // p's HELLO at uptime 0 leaves its last_seen at 0; q's comes at 1.
    ASSERT_TRUE(r.send(first, hello("p", {"", 0})));
    ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::MEMBERSHIP).size() == 1; }, 5s, {&r}));
    server_uptime = 1.0;
    ASSERT_TRUE(r.send(second, hello("q", {"", 0})));
    ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::MEMBERSHIP).size() == 2; }, 5s, {&r}));

    server_uptime = 10.99;
    pump_for(60ms, {&r});
    EXPECT_EQ(log.count_starting("Node discovery: node stale"), 0);
    server_uptime = 11.0;
    pump_for(60ms, {&r});
    EXPECT_EQ(log.count("Node discovery: node stale id=q."), 1);
    server_uptime = 40.0;
    pump_for(60ms, {&r});
    EXPECT_EQ(log.count("Node discovery: node stale id=q."), 1);
    EXPECT_EQ(log.count("Node discovery: node stale id=p."), 0);
    ServerNode* q = server_node_find_by_id("q");
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->connected && q->stale);
    // A silent node is still heartbeated, and its next word clears the mark without a new joined line.
    size_t heartbeats = r.of_type(NODE_PACKET_TYPE::HEARTBEAT).size();
    server_uptime = 42.0;
    ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::HEARTBEAT).size() >= heartbeats + 2; }, 5s, {&r}));

    ASSERT_TRUE(r.send(second, packet_bytes(pack_node_heartbeat("q"))));
    ASSERT_TRUE(pump_until([&] { return !q->stale; }, 5s, {&r}));
    EXPECT_TRUE(q->connected);
    EXPECT_EQ(q->last_seen, 42.0);
    EXPECT_EQ(log.count_starting("Node discovery: node joined id=q "), 1);
}

TEST_F(NodeDiscoveryInProcess, ReconnectsComeFromTwoSecondsOnAtMostOneAttemptPerEndpointEveryTwoSeconds) {
    RawNode r;
    ASSERT_TRUE(r.ok());
    r.refuse = true;
    // r twice and the server's own endpoint among the seeds.
    ASSERT_TRUE(start({r.endpoint(), {"own", 0}, r.endpoint()}));
    ASSERT_TRUE(pump_until([&] { return r.incoming() == 1; }, 5s, {&r}));

    struct Step {
        f64 uptime;
        size_t attempts;  // links r saw the server open by then
    };
    const Step steps[] = {{0.5, 1}, {1.99, 1}, {2.0, 2}, {2.5, 2}, {3.99, 2}, {4.0, 3}, {5.0, 3}, {6.0, 4}};
    for (const Step& s : steps) {
        server_uptime = s.uptime;
        (void)pump_until([&] { return r.incoming() >= s.attempts; }, 3s, {&r});
        pump_for(80ms, {&r});
        EXPECT_EQ(r.incoming(), s.attempts) << "at uptime " << s.uptime;
        // The refused link is gone on the server's side before the uptime moves on.
        ASSERT_TRUE(pump_until([&] { return node_discovery.nodes.at(0).peer == nullptr; }, 3s, {&r}));
    }

    // The own endpoint is neither a node nor listed but as the server itself.
    EXPECT_EQ(server_node_find_by_endpoint(own), nullptr);
    EXPECT_EQ(node_discovery.nodes.size(), 1u);
    std::vector<ServerNodeInfo> members = server_node_collect_membership();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].id, "s");
    EXPECT_EQ(log.count_starting("Node discovery: node joined"), 0);
}

TEST_F(NodeDiscoveryInProcess, MembershipIsMergedOnlyFromALiveNodeAndSkipsSelfEmptyAndInvalidMembers) {
    RawNode p, m;
    ASSERT_TRUE(p.ok() && m.ok());
    ASSERT_TRUE(start());
    ENetPeer* link = p.dial(own.port);
    ASSERT_TRUE(pump_until([&] { return !p.of_type(NODE_PACKET_TYPE::HELLO).empty(); }, 5s, {&p, &m}));

    // Before HELLO: read and dropped, nobody dialled, not even by the next reconnect pass.
    ASSERT_TRUE(p.send(link, membership({{"m", m.endpoint()}})));
    ASSERT_TRUE(pump_until([&] { return log.has("Node discovery: dropping membership from unknown peer."); }, 5s,
                           {&p, &m}));
    server_uptime = 2.0;
    pump_for(150ms, {&p, &m});
    EXPECT_EQ(m.incoming(), 0u);
    EXPECT_TRUE(node_discovery.nodes.empty());

    ASSERT_TRUE(p.send(link, hello("p", {"", 0})));
    ASSERT_TRUE(p.send(link, membership({{"s", own},
                                         {"", m.endpoint()},
                                         {"bad id", m.endpoint()},
                                         {"x", {"", 5}},
                                         {"m", m.endpoint()}})));
    ASSERT_TRUE(pump_until([&] { return m.incoming() == 1; }, 5s, {&p, &m}));
    pump_for(60ms, {&p, &m});
    ASSERT_EQ(node_discovery.nodes.size(), 2u);
    EXPECT_EQ(node_discovery.nodes[0].id, "p");
    EXPECT_EQ(node_discovery.nodes[1].id, "m");
    EXPECT_TRUE(cluster_endpoint_equal(node_discovery.nodes[1].advertise, m.endpoint()));

    // The list stops at 256 nodes, with one warning for the message. Hosts with a NUL byte
    // resolve to nothing, so the attempts go nowhere.
    std::vector<ServerNodeInfo> many;
    for (int i = 0; i < 300; ++i) many.push_back({"n" + std::to_string(i), {std::string("h\0", 2) + std::to_string(i), 1}});
    ASSERT_TRUE(p.send(link, membership(many)));
    ASSERT_TRUE(pump_until([&] { return node_discovery.nodes.size() == 256; }, 5s, {&p, &m}));
    pump_for(60ms, {&p, &m});
    EXPECT_EQ(node_discovery.nodes.size(), 256u);
    EXPECT_EQ(log.count_starting("Node discovery: node list full (256 nodes); ignoring h\\x00254:1."), 1)
        << log.dump();
    EXPECT_EQ(log.count_starting("Node discovery: node list full"), 1);
}

// The links between a raw node r and the server. r greets every link that comes up with a
// HELLO as "r" advertising its numeric endpoint.
TEST_F(NodeDiscoveryInProcess, LinksCountOnceAndOnlyTheLinkANodeUsesDisconnectsIt) {
    struct Case {
        const char* what;
        const char* seed_host;  // the server's seed for r (r's port), or none
        int links_from_r;       // links r opens, one after another
        int closed_by_r;        // of those, closed by r afterwards, oldest first
        s64 disconnected;       // "node disconnected id=r." lines after the closing
        size_t server_dials;    // links the server opened to r by uptime 6
        s64 joined;             // "node joined id=r" lines by uptime 6
    };
    const Case cases[] = {
        {"a seed written as a name while r advertises a number", "localhost", 0, 0, 0, 1, 1},
        {"a seed written as a number", "127.0.0.1", 0, 0, 0, 1, 1},
        {"both sides dial each other", "127.0.0.1", 1, 0, 0, 1, 1},
        {"r's older link closes after a second HELLO re-pointed r", nullptr, 2, 1, 0, 0, 1},
        {"r's only link closes; the reconnect pass dials it back", nullptr, 1, 1, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        RawNode r;
        ASSERT_TRUE(r.ok());
        r.greeting = hello("r", r.endpoint());
        std::vector<Cluster_Endpoint> seeds;
        if (c.seed_host) seeds.push_back({c.seed_host, r.port});
        ASSERT_TRUE(start(seeds));

        size_t links = c.seed_host ? 1 : 0;
        ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::MEMBERSHIP).size() == links; }, 5s, {&r}));
        for (int i = 0; i < c.links_from_r; ++i) {
            r.dial(own.port);
            ++links;
            ASSERT_TRUE(pump_until([&] { return r.of_type(NODE_PACKET_TYPE::MEMBERSHIP).size() == links; }, 5s, {&r}));
        }
        ServerNode* node = server_node_find_by_id("r");
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->connected);

        for (int i = 0; i < c.closed_by_r; ++i) {
            ENetPeer* closing = r.dialled[size_t(i)];
            enet_peer_disconnect(closing, 0);
            ASSERT_TRUE(pump_until([&] { return std::count(r.disconnects.begin(), r.disconnects.end(), closing) == 1; },
                                   5s, {&r}));
        }
        pump_for(60ms, {&r});
        EXPECT_EQ(log.count("Node discovery: node disconnected id=r."), c.disconnected);
        EXPECT_EQ(node->connected, c.disconnected == 0);

        for (f64 uptime : {2.0, 4.0, 6.0}) {
            server_uptime = uptime;
            pump_for(150ms, {&r});
        }
        EXPECT_EQ(r.incoming(), c.server_dials);
        EXPECT_EQ(log.count_starting("Node discovery: node joined id=r endpoint=127.0.0.1:"), c.joined) << log.dump();
        EXPECT_TRUE(node->connected);
    }
}

TEST_F(NodeDiscoveryInProcess, NodeRpcReachesItsHandlerOnlyFromALiveNode) {
    RawNode p;
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(start());
    ENetPeer* link = p.dial(own.port);
    ASSERT_TRUE(pump_until([&] { return !p.of_type(NODE_PACKET_TYPE::HELLO).empty(); }, 5s, {&p}));
    s64 pings = node_debug_pings_received;

    ASSERT_TRUE(p.send(link, packet_bytes(pack_node_rpc_debug_ping("early"))));
    ASSERT_TRUE(pump_until([&] { return log.has("Node discovery: dropping node RPC from unknown/stale peer."); }, 5s,
                           {&p}));
    ASSERT_TRUE(p.send(link, hello("p", {"", 0})));
    ASSERT_TRUE(p.send(link, packet_bytes(pack_node_rpc_debug_ping("hi"))));
    ASSERT_TRUE(pump_until([&] { return log.has("Node RPC debug ping from p: hi"); }, 5s, {&p}));
    EXPECT_EQ(node_debug_pings_received, pings + 1);
    EXPECT_EQ(context.network_node, nullptr);

    // Broadcasts and sends reach the live node only; a stale one is skipped though connected.
    ServerNode* node = server_node_find_by_id("p");
    ASSERT_NE(node, nullptr);
    broadcast_node_rpc_debug_ping("to all");
    EXPECT_TRUE(send_node_rpc_debug_ping(node, "to p"));
    node->stale = true;
    broadcast_node_rpc_debug_ping("skipped");
    node->connected = false;
    EXPECT_FALSE(send_node_rpc_debug_ping(node, "not connected"));
    ASSERT_TRUE(pump_until([&] { return p.of_type(NODE_PACKET_TYPE::NODE_RPC).size() >= 2; }, 5s, {&p}));
    pump_for(60ms, {&p});
    std::vector<Bytes> calls = p.of_type(NODE_PACKET_TYPE::NODE_RPC);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], packet_bytes(pack_node_rpc_debug_ping("to all")));
    EXPECT_EQ(calls[1], packet_bytes(pack_node_rpc_debug_ping("to p")));
    node->connected = true;
}

}  // namespace
