// Servers as nodes of one cluster: the real binary, each on its own database and loopback
// ports, and a probe that speaks the node protocol to a server's node port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/packet_codec.h"
#include "engine/temp_storage.h"
#include "game/server/node_protocol.h"
#include "game/server/node_rpc.h"
#include "tests/support/enet_client.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::EnetClient;
using test_support::lines_containing;
using test_support::packet_bytes;
using test_support::ServerProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Ports that are free now and differ from one another: each is held until all are found.
std::vector<int> distinct_free_ports(size_t count) {
    // The result is shorter than count when a bind or getsockname fails, so the caller has to
    // compare sizes before it indexes the list.
    std::vector<int> sockets, ports;
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
        // getsockname then reads the choice back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ports.push_back(ntohs(address.sin_port));
        // The socket stays open while the loop goes on. If it were closed here, the kernel could
        // hand out the same port again.
        sockets.push_back(fd);
    }
    // From here on the ports are held by nobody, so another process can take one before a server
    // binds it. The retries in start_cluster exist for this gap.
    for (int fd : sockets) ::close(fd);
    return ports;
}

// One server as a node: its own database, client port and node port.
struct NodeServer {
    explicit NodeServer(std::string node_id) : id(std::move(node_id)) {}

    // Reads the seeds' node_port at the time of the call, so the ports of all nodes must be
    // assigned before the first launch. True means the process was started, not that its ports are
    // bound.
    bool launch(const std::vector<const NodeServer*>& seeds) {
        // Replaced before the database check, so process() has an object to return even after a
        // launch that failed.
        server = std::make_unique<ServerProcess>();
        if (!db.ok()) return false;
        std::vector<std::string> args = {"--port", std::to_string(client_port), "--node-id", id, "--node-advertise",
                                         "127.0.0.1:" + std::to_string(node_port)};
        // One flag and value pair per seed; an empty list gives a node without seeds.
        for (const NodeServer* seed : seeds) {
            args.push_back("--node-seed");
            args.push_back("127.0.0.1:" + std::to_string(seed->node_port));
        }
        return server->start({.args = args, .env = {{"BRIMLETS_DATABASE_URL", db.url()}}});
    }
    // Needs an earlier launch: server is null before it, and again after start_cluster has given
    // up.
    ServerProcess& process() { return *server; }
    std::string joined_line(const NodeServer& other) const {
        return "[Info] [Network] Node discovery: node joined id=" + other.id +
               " endpoint=127.0.0.1:" + std::to_string(other.node_port) + ".";
    }
    // May be called without a running server, so a failure message can print it after a failed
    // start.
    std::string output() { return server ? server->stdout_text() + server->stderr_text() : std::string(); }

    std::string id;
    int client_port = 0;
    int node_port = 0;
    // Declared before server, and members are destroyed in reverse order, so the process object
    // goes before the database it uses.
    test_support::TestDatabase db;
    std::unique_ptr<ServerProcess> server;
};

// Both members only point at servers owned by the test. A seed may be launched later than the node
// that names it, as a and b name each other.
struct Launch {
    NodeServer* node;
    std::vector<const NodeServer*> seeds;
};

// Starts the servers, each with its seeds, and waits until each has bound both its ports. A
// port that another test took in the meantime makes its server stop at once; then all of them
// start again on fresh ports, so that the seeds name the new ones.
bool start_cluster(const std::vector<Launch>& launches) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Two ports per server. Server i takes 2i for clients and 2i + 1 for nodes, so the second
        // of three servers gets entries 2 and 3 of six.
        std::vector<int> ports = distinct_free_ports(2 * launches.size());
        if (ports.size() != 2 * launches.size()) continue;
        for (size_t i = 0; i < launches.size(); ++i) {
            launches[i].node->client_port = ports[2 * i];
            launches[i].node->node_port = ports[2 * i + 1];
        }
        bool bound = true;
        // The launch stands before "&& bound", so the remaining servers are started even when an
        // earlier one failed.
        for (const Launch& launch : launches) bound = launch.node->launch(launch.seeds) && bound;
        // Here bound stands first: after one failure the other servers are not waited for, which
        // saves up to 30 seconds apiece.
        for (const Launch& launch : launches)
            bound = bound && launch.node->process().wait_for_line(
                                 "Node discovery: node id=" + launch.node->id + " advertise=", 30s);
        if (bound) return true;
        for (const Launch& launch : launches) launch.node->server.reset();
    }
    return false;
}

// Waits for the line while keeping the probe's link serviced.
bool wait_for_line(ServerProcess& server, const std::string& text, std::chrono::milliseconds deadline,
                   EnetClient& probe) {
    // Alternates short looks at the log with short service calls. ENet acknowledges and pings only
    // while it is serviced, so one long wait could let the probe's link time out and change what
    // the test observes.
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (server.wait_for_line(text, 20ms)) return true;
        probe.service(5ms);
    }
    // A last look without waiting finds a line that arrived during the final service call.
    return server.wait_for_line(text, 0ms);
}

// Writes type, version, id and endpoint in the order the server reads them. Tests pass another
// version or a bad id to be turned away.
Bytes hello_as(const std::string& id, u16 version = NODE_PROTOCOL_VERSION) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::HELLO);
    packet_write(packet, version);
    packet_write(packet, id);
    node_packet_write_endpoint(packet, {"", 0});  // an empty host: nobody dials the probe
    Bytes bytes = packet_bytes(packet);
    reset_temporary_storage();
    return bytes;
}

// Takes the bytes out first and resets temporary storage afterwards, once per packet. The loop
// that builds 4097 members depends on this being done per call.
Bytes bytes_of(const Packet& packet) {
    Bytes bytes = packet_bytes(packet);
    reset_temporary_storage();
    return bytes;
}

// Says HELLO as "t" and returns the ids of the MEMBERSHIP that answers it (empty when none came).
std::vector<std::string> membership_ids(EnetClient& probe, std::chrono::milliseconds deadline = 3s) {
    // Each call sends a new HELLO, so calling again on the same probe asks for a fresh list. The
    // stale test polls this way.
    if (!probe.send(hello_as("t"))) return {};
    auto until = Clock::now() + deadline;
    Bytes bytes;
    while (Clock::now() < until) {
        // Passes over other packet types until the deadline. The empty check has to come before
        // the look at the first byte.
        if (!probe.receive(bytes, 50ms) || bytes.empty() || bytes[0] != u8(NODE_PACKET_TYPE::MEMBERSHIP)) continue;
        Packet reader;
        init_packet_to_read(reader, bytes.data(), s64(bytes.size()));
        // Skips the type byte, which was compared above; the member list starts right after it.
        reader.cursor = 1;
        std::vector<ServerNodeInfo> members;
        // An unreadable list ends the wait at once with an empty result, the same as a timeout,
        // and the tests' comparisons fail on it.
        if (!node_packet_read_members(reader, &members)) return {};
        // Keeps the order of the packet. Tests compare whole vectors, so {"a", "b"} fixes the
        // order as well as the content.
        std::vector<std::string> ids;
        for (const ServerNodeInfo& member : members) ids.push_back(member.id);
        return ids;
    }
    return {};
}

bool has_id(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Services the probe until the server has closed its link.
bool wait_disconnected(EnetClient& probe, std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    while (!probe.disconnected_by_server() && Clock::now() < until) probe.service(10ms);
    // Read again after the loop, so a disconnect noticed in the last service call still counts.
    return probe.disconnected_by_server();
}

TEST(NodeDiscovery, ThreeNodesEachJoinTheOtherTwoOnceAndTheThirdLearnsTheSecondFromTheFirst) {
    NodeServer a("a"), b("b"), c("c");
    ASSERT_TRUE(a.db.ok() && b.db.ok() && c.db.ok()) << a.db.error();
    ASSERT_TRUE(start_cluster({{&a, {&b}}, {&b, {&a}}, {&c, {&a}}}));  // c knows only a

    // Three nodes with two others each make six joins to wait for. The pair of c and b is the one
    // no seed names in either direction.
    NodeServer* nodes[] = {&a, &b, &c};
    for (NodeServer* node : nodes) {
        for (NodeServer* other : nodes) {
            if (other == node) continue;
            ASSERT_TRUE(node->process().wait_for_line(node->joined_line(*other), 30s))
                << node->id << " never joined " << other->id << "\n" << node->output();
        }
    }
    // Two reconnect passes more: nothing joins twice.
    std::this_thread::sleep_for(4500ms);
    // All are signalled before the first wait, so they shut down side by side. The counts below
    // are taken after the exits, when no more lines can be added.
    for (NodeServer* node : nodes) node->process().send_signal(SIGTERM);
    for (NodeServer* node : nodes) EXPECT_EQ(node->process().wait_exit(30s), 0) << node->output();

    for (NodeServer* node : nodes) {
        for (NodeServer* other : nodes) {
            if (other == node) continue;
            EXPECT_EQ(lines_containing(node->process(), node->joined_line(*other)).size(), 1u) << node->output();
        }
        // The space after the id ends the match, so "id=a " would not match a longer id that
        // starts with a.
        EXPECT_EQ(lines_containing(node->process(), "node joined id=" + node->id + " ").size(), 0u);
        // The total closes the gap left by the exact lines above: a join under another id or
        // endpoint would raise it above two.
        EXPECT_EQ(lines_containing(node->process(), "Node discovery: node joined").size(), 2u) << node->output();
    }
}

TEST(NodeDiscovery, AStoppedNodeGoesStaleAfterTenSecondsComesBackWithoutRejoiningAndLeavesOnTerm) {
    NodeServer a("a"), b("b");
    ASSERT_TRUE(a.db.ok() && b.db.ok()) << a.db.error();
    ASSERT_TRUE(start_cluster({{&a, {&b}}, {&b, {&a}}}));
    ASSERT_TRUE(a.process().wait_for_line(a.joined_line(b), 30s)) << a.output();
    ASSERT_TRUE(b.process().wait_for_line(b.joined_line(a), 30s)) << b.output();

    EnetClient probe;
    ASSERT_TRUE(probe.connect(a.node_port, 5s));
    // The probe introduced itself as "t", yet the list holds just the two servers: a peer with an
    // empty host is not passed on as a member.
    EXPECT_EQ(membership_ids(probe), (std::vector<std::string>{"a", "b"}));

    const std::string stale = "[Warning] [Network] Node discovery: node stale id=b.";
    const std::string disconnected = "[Info] [Network] Node discovery: node disconnected id=b.";
    // SIGSTOP freezes b without closing its link, so a sees silence instead of a disconnect. That
    // is what tells stale from disconnected here.
    b.process().send_signal(SIGSTOP);
    auto stopped = Clock::now();
    // The deadline lies beyond the 12 second limit below, so a line that is somewhat late fails
    // with its measured time and not merely as missing.
    ASSERT_TRUE(wait_for_line(a.process(), stale, 14s, probe)) << a.output();
    f64 seconds = std::chrono::duration<f64>(Clock::now() - stopped).count();
    // Below ten seconds because the last packet from b can be older than the stop: silent for half
    // a second already, it would go stale about 9.5 seconds after the signal.
    EXPECT_GE(seconds, 9.0);
    EXPECT_LE(seconds, 12.0);
    // A stale node drops out of the membership although its link has not been reported as closed,
    // which the zero count of disconnected lines confirms.
    EXPECT_EQ(membership_ids(probe), (std::vector<std::string>{"a"}));
    EXPECT_EQ(lines_containing(a.process(), stale).size(), 1u);
    EXPECT_EQ(lines_containing(a.process(), disconnected).size(), 0u);

    b.process().send_signal(SIGCONT);
    auto continued = Clock::now();
    // Asks again with a new HELLO, up to 500 ms per try, until b is listed or 3 seconds have
    // passed.
    bool listed = false;
    while (!listed && Clock::now() - continued < 3s) listed = has_id(membership_ids(probe, 500ms), "b");
    EXPECT_TRUE(listed) << a.output();
    // Still the one line from the first join: coming back from stale is not logged as joining.
    EXPECT_EQ(lines_containing(a.process(), a.joined_line(b)).size(), 1u);

    b.process().send_signal(SIGTERM);
    // Two seconds is far less than the time to go stale, so the line must come from b closing its
    // link on SIGTERM and not from silence.
    EXPECT_TRUE(wait_for_line(a.process(), disconnected, 2s, probe)) << a.output();
    EXPECT_EQ(b.process().wait_exit(30s), 0) << b.output();
    EXPECT_EQ(lines_containing(a.process(), disconnected).size(), 1u);
    // Counted after b has exited: leaving must not add a second stale line to the one from the
    // pause.
    EXPECT_EQ(lines_containing(a.process(), stale).size(), 1u);
    a.process().send_signal(SIGTERM);
    EXPECT_EQ(a.process().wait_exit(30s), 0) << a.output();
}

// A UDP socket on loopback that nothing sends to unless the server dials it.
struct Watch {
    // The port stays 0 when binding or reading it back fails; the test asserts on that before it
    // uses the watch.
    Watch() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port = ntohs(address.sin_port);
        }
    }
    ~Watch() { ::close(fd); }
    bool received_anything() const {
        char byte;
        // Does not block: with nothing queued recv returns -1. Zero counts as received too, since
        // a datagram can be empty. The kernel queues what arrives, so one call after the wait
        // covers the time before it.
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0;
    }
    int fd = -1;
    u16 port = 0;
};

TEST(NodeDiscovery, MalformedAndUnintroducedNodePacketsAreDroppedWithTheirLines) {
    NodeServer a("a");
    ASSERT_TRUE(a.db.ok()) << a.db.error();
    ASSERT_TRUE(start_cluster({{&a, {}}}));
    ASSERT_TRUE(a.process().wait_for_line(test_support::SERVER_READY_LINE, 30s)) << a.output();
    Watch watch;
    ASSERT_NE(watch.port, 0);

    // Built by hand: the type byte, the count in eight bytes with the lowest first, then the
    // members. 4097 is 0x1001, so the count begins 0x01, 0x10 and goes on with six zeros.
    Bytes too_many{u8(NODE_PACKET_TYPE::MEMBERSHIP)};
    for (int i = 0; i < 8; ++i) too_many.push_back(u8(u64(4097) >> (8 * i)));
    // The promised members are really there, so the packet is not cut short and the count itself
    // is what gets it dropped.
    for (int i = 0; i < 4097; ++i) {
        Packet member;
        node_packet_write_info(member, {"m", {"h", 1}});
        Bytes bytes = bytes_of(member);
        too_many.insert(too_many.end(), bytes.begin(), bytes.end());
    }

    // One packet, the log line it must cause and whether the server then closes the link.
    struct Case {
        const char* what;
        bool hello_first;  // say HELLO as "t" (empty host) before the packet
        Bytes packet;
        std::string line;
        bool disconnects;
    };
    // The short HELLO holds the type and one of the two version bytes. The same ping appears
    // twice: dropped before a HELLO and logged with the sender's id after one. No two cases share
    // a line, since each line must occur exactly once.
    const Case cases[] = {
        {"an empty packet", false, {}, "[Warning] [Network] Node discovery: dropping malformed packet.", false},
        {"a HELLO cut short", false, {0x01, 0x01},
         "[Warning] [Network] Dropping malformed node packet type=HELLO from node=<unknown>.", false},
        {"protocol version 2", false, hello_as("t", 2),
         "[Warning] [Network] Node discovery: rejecting node t with protocol version 2.", true},
        {"the server's own id", false, hello_as("a"),
         "[Warning] [Network] Node discovery: rejecting duplicate/self node id a.", true},
        {"an invalid id", false, hello_as("t t"),
         "[Warning] [Network] Node discovery: rejecting node with invalid id (3 bytes).", true},
        {"a node RPC before HELLO", false, bytes_of(pack_node_rpc_debug_ping("hi")),
         "[Warning] [Network] Node discovery: dropping node RPC from unknown/stale peer.", false},
        {"a MEMBERSHIP before HELLO", false, bytes_of(pack_node_membership({{"w", {"127.0.0.1", watch.port}}})),
         "[Warning] [Network] Node discovery: dropping membership from unknown peer.", false},
        {"a MEMBERSHIP of 4097 members", true, too_many,
         "[Warning] [Network] Dropping malformed node packet type=MEMBERSHIP from node=t.", false},
        {"a debug ping", true, bytes_of(pack_node_rpc_debug_ping("hi")),
         "[Info] [Network] Node RPC debug ping from t: hi", false},
    };
    auto membership_sent = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new link per case, so no HELLO from an earlier case counts for this one.
        EnetClient probe;
        ASSERT_TRUE(probe.connect(a.node_port, 5s));
        if (c.hello_first) {
            // The answer shows that the HELLO was accepted before the packet under test goes out.
            ASSERT_EQ(membership_ids(probe), (std::vector<std::string>{"a"}));
        }
        ASSERT_TRUE(probe.send(c.packet));
        // The size check keeps the empty packet from being indexed, and hello_first leaves out the
        // oversized list, so this marks the sending of the membership that names the watch's port.
        if (c.packet.size() > 1 && c.packet[0] == u8(NODE_PACKET_TYPE::MEMBERSHIP) && !c.hello_first)
            membership_sent = Clock::now();
        EXPECT_TRUE(wait_for_line(a.process(), c.line, 5s, probe)) << a.output();
        if (c.disconnects) {
            EXPECT_TRUE(wait_disconnected(probe, 3s));
        }
        EXPECT_EQ(lines_containing(a.process(), c.line).size(), 1u);
        // A packet that is merely dropped must leave the link up. The probe then leaves by itself,
        // before the next case says HELLO as "t" again.
        if (!c.disconnects) {
            EXPECT_FALSE(probe.disconnected_by_server());
            probe.disconnect(2s);
        }
    }

    // A node RPC of an id outside the table and a packet of an unknown type say nothing; the
    // ping after them shows they were handled.
    {
        EnetClient probe;
        ASSERT_TRUE(probe.connect(a.node_port, 5s));
        ASSERT_EQ(membership_ids(probe), (std::vector<std::string>{"a"}));
        // "ropping" matches both "Dropping" and "dropping". The cases above have logged such lines
        // already, so the count before is compared with the count after.
        size_t dropped = lines_containing(a.process(), "ropping").size() + lines_containing(a.process(), "rejecting").size();
        ASSERT_TRUE(probe.send({u8(NODE_PACKET_TYPE::NODE_RPC), 0x02, 0x00, 0x01}));
        ASSERT_TRUE(probe.send({0x09, 0x01, 0x02}));
        ASSERT_TRUE(probe.send(bytes_of(pack_node_rpc_debug_ping("after"))));
        EXPECT_TRUE(wait_for_line(a.process(), "[Info] [Network] Node RPC debug ping from t: after", 5s, probe));
        EXPECT_EQ(lines_containing(a.process(), "ropping").size() + lines_containing(a.process(), "rejecting").size(),
                  dropped);
        probe.disconnect(2s);
    }

    // The membership from the peer that never said HELLO dialled nobody, not even in the
    // reconnect passes since.
    auto observed = membership_sent + 2500ms;
    // Sleeps only for what is left: if the later cases took 1 second, 1.5 seconds remain, and
    // after 2.5 seconds there is no sleep.
    if (Clock::now() < observed) std::this_thread::sleep_for(observed - Clock::now());
    EXPECT_FALSE(watch.received_anything());
    EXPECT_TRUE(lines_containing(a.process(), "node joined id=w").empty());

    a.process().send_signal(SIGTERM);
    EXPECT_EQ(a.process().wait_exit(30s), 0) << a.output();
}

TEST(NodeDiscovery, ABoundNodePortFailsStartUpAndNoNodeOptionsMeanASingleNode) {
    // Bound as the node host would bind it: any address, that port.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 again lets the kernel choose. The holder keeps the port until the first server has
    // exited, so that server cannot bind it.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string port = std::to_string(ntohs(address.sin_port));

    {
        ServerProcess server;
        // Start-up fails before the database is reached.
        ASSERT_TRUE(server.start({.args = {"--port", std::to_string(test_support::free_udp_port()), "--database-url",
                                           "host=/nonexistent dbname=none", "--node-id", "a", "--node-advertise",
                                           "127.0.0.1:" + port}}));
        // The client port was free, so the taken node port is what should end the process with
        // code 1.
        EXPECT_EQ(server.wait_exit(30s), 1) << server.stdout_text() << server.stderr_text();
        EXPECT_EQ(lines_containing(server, "[Error] [Network] Node discovery: could not bind server-to-server host on port " +
                                               port + ".")
                      .size(),
                  1u)
            << server.stderr_text();
        // The URL points to a database that does not exist, so an attempt to connect would have
        // left this line. Its absence shows that the node port is bound first.
        EXPECT_TRUE(lines_containing(server, "Connection to database failed").empty());
    }
    ::close(holder);

    // Second half: a working database and a client port, but no node flags.
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess single;
    ASSERT_TRUE(single.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                              .env = {{"BRIMLETS_DATABASE_URL", db.url()}}}));
    EXPECT_TRUE(single.wait_for_line(
        "[Info] [Network] Node discovery: single-node server (no node advertise endpoint configured).", 30s))
        << single.stdout_text();
    ASSERT_TRUE(single.wait_for_line(test_support::SERVER_READY_LINE, 30s)) << single.stdout_text();
    single.send_signal(SIGTERM);
    EXPECT_EQ(single.wait_exit(30s), 0) << single.stderr_text();
    // This is the line start_cluster takes as the sign of a bound node, so a single server must
    // not print it.
    EXPECT_TRUE(lines_containing(single, "Node discovery: node id=").empty());
}

}  // namespace
