/*
 * Decodes received bytes into ClientPackets and builds the waits on top of a single receive. Each
 * wait gets its packets from next(); wait_for() loops over it until a predicate holds, and the
 * event and replication waits only supply that predicate. Packets passed over go to skipped, which
 * later waits do not search.
 */
#include "tests/support/protocol_client.h"

#include <cstring>

namespace test_support {

namespace {

Bytes tail(const Bytes& bytes, size_t from) {
    return from < bytes.size() ? Bytes(bytes.begin() + long(from), bytes.end()) : Bytes{};
}

}  // namespace

ClientPacket decode_client_packet(Bytes bytes, int channel) {
    ClientPacket packet;
    packet.channel = channel;
    // An empty packet keeps type NONE and falls through to the default case.
    if (!bytes.empty()) packet.type = PACKET_TYPE(bytes[0]);
    switch (packet.type) {
        case PACKET_TYPE::ERROR:
            packet.error_code = read_le<u8>(bytes, 1);
            packet.error_type = read_le<u8>(bytes, 2);
            break;
        case PACKET_TYPE::LOGIN_REPLY:
            packet.login_result = read_le<u8>(bytes, 1);
            packet.login_player = read_le<u64>(bytes, 2);
            break;
        case PACKET_TYPE::RPC_EVENT:
            packet.event_id = read_le<u16>(bytes, 1);
            packet.call_id = read_le<u64>(bytes, 3);
            // The payload starts after the type (1 byte), the event id (2) and the call id (8): 1
            // + 2 + 8 = 11.
            packet.body = tail(bytes, 11);
            break;
        case PACKET_TYPE::REPLICATION:
            packet.replication = read_le<u8>(bytes, 1);
            packet.object_type = read_le<u8>(bytes, 2);
            packet.body = tail(bytes, 3);
            break;
        default:
            break;
    }
    // The buffer is moved last because the cases above still read from it.
    packet.bytes = std::move(bytes);
    return packet;
}

Bytes packet_bytes(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

bool ProtocolClient::login(const std::string& name) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::LOGIN_REQUEST);
    packet_write(packet, name);
    return send_raw(packet_bytes(packet));
}

std::optional<ClientPacket> ProtocolClient::next(Deadline deadline) {
    ReceivedPacket received;
    if (!client_.receive(received, deadline)) return std::nullopt;
    return decode_client_packet(std::move(received.bytes), received.channel);
}

std::optional<ClientPacket> ProtocolClient::wait_for(const std::function<bool(const ClientPacket&)>& match,
                                                     Deadline deadline) {
    // The end point is fixed once, so skipped packets do not extend the wait: with a 5 s deadline
    // and an unwanted packet after 2 s, the following next() gets about 3 s.
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<Deadline>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        std::optional<ClientPacket> packet = next(left);
        if (!packet) return std::nullopt;
        if (match(*packet)) return packet;
        skipped.push_back(std::move(*packet));
    }
}

std::optional<ClientPacket> ProtocolClient::wait_for_event(u16 id, Deadline deadline) {
    return wait_for([id](const ClientPacket& packet) { return packet.is_event(id); }, deadline);
}

std::optional<ClientPacket> ProtocolClient::wait_for_replication(REPLICATION_TYPE kind, u8 object, Deadline deadline) {
    return wait_for([kind, object](const ClientPacket& packet) { return packet.is_replication(kind, object); },
                    deadline);
}

// The quiet period starts anew after each packet, so the total time is not bounded while packets
// keep arriving faster than that.
std::vector<ClientPacket> ProtocolClient::drain(Deadline quiet) {
    std::vector<ClientPacket> packets;
    while (std::optional<ClientPacket> packet = next(quiet)) packets.push_back(std::move(*packet));
    return packets;
}

}  // namespace test_support
