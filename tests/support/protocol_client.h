// The protocol test client: a real ENet client that speaks the client protocol with the
// server's own codecs. It logs in, sends RPCs and raw packets, and decodes what it receives
// (ERROR, LOGIN_REPLY, RPC events with their id, call id and payload, replication packets with
// their kinds and body) together with the channel. Waits skip packets the test did not ask for
// and are bounded; they call the pump of the underlying client, so a fixture can drive an
// in-process client host on the same thread (tests/support/in_process_server.h).
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/packet_codec.h"
#include "engine/protocol.h"
#include "engine/temp_storage.h"
#include "tests/support/enet_client.h"

namespace test_support {

using Bytes = std::vector<unsigned char>;

// One packet as the client received it.
struct ClientPacket {
    Bytes bytes;
    int channel = 0;
    PACKET_TYPE type = PACKET_TYPE::NONE;  // the first byte
    // ERROR: code and offending packet type.
    u8 error_code = 0;
    u8 error_type = 0;
    // LOGIN_REPLY: result, and for OK the player id and camera.
    u8 login_result = 0;
    u64 login_player = 0;
    // RPC_EVENT: id, call id, the payload after the 11-byte header.
    u16 event_id = 0;
    u64 call_id = 0;
    // REPLICATION: the two header bytes after the type, then the body.
    u8 replication = 0;
    u8 object_type = 0;
    // RPC_EVENT payload or REPLICATION body.
    Bytes body;

    bool is_event(u16 id) const { return type == PACKET_TYPE::RPC_EVENT && event_id == id; }
    bool is_replication(REPLICATION_TYPE kind, u8 object) const {
        return type == PACKET_TYPE::REPLICATION && replication == u8(kind) && object_type == object;
    }
};

// The little-endian value of type T at the offset; zero when the bytes end before it.
template <class T>
T read_le(const Bytes& bytes, size_t at) {
    T value{};
    if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Decodes the headers of a received packet (a packet too short for its header keeps zeros).
ClientPacket decode_client_packet(Bytes bytes, int channel);

// The bytes of a Packet written with the server's codecs (built in temporary storage).
Bytes packet_bytes(const Packet& packet);

class ProtocolClient {
public:
    using Pump = EnetClient::Pump;
    using Deadline = std::chrono::milliseconds;

    explicit ProtocolClient(Pump pump = {}) : client_(std::move(pump)) {}

    bool connect(int port, Deadline deadline = std::chrono::seconds(5)) { return client_.connect(port, deadline); }
    void disconnect(Deadline deadline = std::chrono::seconds(2)) { client_.disconnect(deadline); }
    bool connected() const { return client_.connected(); }
    EnetClient& enet() { return client_; }

    bool send_raw(const Bytes& bytes, int channel = 0) { return client_.send(bytes, channel); }
    // LOGIN_REQUEST with the name.
    bool login(const std::string& name);
    // RPC with the id, the call id and each argument as the server's codecs write it.
    template <class... Args>
    bool rpc(u16 id, u64 call_id, const Args&... args) {
        return send_raw(rpc_bytes(id, call_id, args...));
    }
    template <class... Args>
    static Bytes rpc_bytes(u16 id, u64 call_id, const Args&... args) {
        Packet packet;
        packet_write(packet, PACKET_TYPE::RPC);
        packet_write(packet, id);
        packet_write(packet, call_id);
        (packet_write(packet, args), ...);
        Bytes bytes = packet_bytes(packet);
        return bytes;
    }

    // The next packet, whatever it is.
    std::optional<ClientPacket> next(Deadline deadline = std::chrono::seconds(5));
    // The first packet for which `match` holds; the packets before it are kept in `skipped`.
    std::optional<ClientPacket> wait_for(const std::function<bool(const ClientPacket&)>& match,
                                         Deadline deadline = std::chrono::seconds(5));
    std::optional<ClientPacket> wait_for_event(u16 id, Deadline deadline = std::chrono::seconds(5));
    std::optional<ClientPacket> wait_for_replication(REPLICATION_TYPE kind, u8 object,
                                                     Deadline deadline = std::chrono::seconds(5));
    // Every packet that arrives until nothing has come for `quiet`.
    std::vector<ClientPacket> drain(Deadline quiet = std::chrono::milliseconds(200));

    std::vector<ClientPacket> skipped;

private:
    EnetClient client_;
};

}  // namespace test_support
