/*
 * Drives one ENet peer from the calling thread, with no thread of its own. Connection state and
 * the receive queue change as `service` handles events, and the waiting calls are loops that
 * repeat it until their condition holds or the deadline passes. With a pump, each of those rounds
 * first runs the server, so both ends advance together. Whatever the pump uses must outlive the
 * client, because the destructor may still disconnect through it.
 */
#include "tests/support/enet_client.h"

#include <algorithm>
#include <mutex>

namespace test_support {

static void initialize_enet_once() {
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

EnetClient::EnetClient(Pump pump) : pump_(std::move(pump)) {
    initialize_enet_once();
    host_ = enet_host_create(nullptr, 1, 2, 0, 0);
}

EnetClient::~EnetClient() {
    // An established connection gets a short orderly goodbye, which clears `peer_`. A peer still
    // connecting is reset without waiting, and the host goes last because it owns the peer.
    if (peer_ && connected_) disconnect(std::chrono::milliseconds(200));
    if (peer_) enet_peer_reset(peer_);
    if (host_) enet_host_destroy(host_);
}

void EnetClient::service(std::chrono::milliseconds wait) {
    // An in-process server is driven between the client's own services, so that its waits do
    // not hold the server back.
    if (pump_) {
        pump_();
        wait = std::min(wait, std::chrono::milliseconds(1));
    }
    ENetEvent event;
    int result = enet_host_service(host_, &event, enet_uint32(wait.count()));
    while (result > 0) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT:
                connected_ = true;
                break;
            case ENET_EVENT_TYPE_DISCONNECT:
                connected_ = false;
                disconnected_by_server_ = !disconnect_requested_;
                disconnect_data_ = event.data;
                // ENet recycles the peer after this event, so the pointer must not be used again.
                // Clearing it also ends the loops in `connect` and `disconnect` before their
                // deadlines.
                peer_ = nullptr;
                break;
            case ENET_EVENT_TYPE_RECEIVE:
                // The bytes are copied out because a received packet belongs to the application
                // and is destroyed right below.
                received_.push_back(ReceivedPacket{
                    std::vector<unsigned char>(event.packet->data, event.packet->data + event.packet->dataLength),
                    int(event.channelID)});
                enet_packet_destroy(event.packet);
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
        }
        // Only the first call waits; the rest drain what is already there, and 0 or an error ends
        // the loop.
        result = enet_host_service(host_, &event, 0);
    }
}

bool EnetClient::connect(int port, std::chrono::milliseconds deadline) {
    if (!host_) return false;
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = enet_uint16(port);
    // This only starts the handshake; `connected_` is set when `service` sees the connect event.
    peer_ = enet_host_connect(host_, &address, 2, 0);
    if (!peer_) return false;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!connected_ && peer_ && std::chrono::steady_clock::now() < until) service(std::chrono::milliseconds(10));
    return connected();
}

bool EnetClient::send(const std::vector<unsigned char>& bytes, int channel) {
    if (!connected()) return false;
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer_, enet_uint8(channel), packet) != 0) {
        // ENet takes the packet over only when the send succeeds, so after a failure it must be
        // freed here.
        enet_packet_destroy(packet);
        return false;
    }
    // Flushing sends the packet now instead of at the next service.
    enet_host_flush(host_);
    return true;
}

bool EnetClient::receive(ReceivedPacket& packet, std::chrono::milliseconds deadline) {
    // Queued packets are returned without servicing, so a zero deadline only looks at the queue.
    auto until = std::chrono::steady_clock::now() + deadline;
    while (received_.empty() && std::chrono::steady_clock::now() < until) service(std::chrono::milliseconds(5));
    if (received_.empty()) return false;
    packet = std::move(received_.front());
    received_.pop_front();
    return true;
}

bool EnetClient::receive(std::vector<unsigned char>& bytes, std::chrono::milliseconds deadline) {
    ReceivedPacket packet;
    if (!receive(packet, deadline)) return false;
    bytes = std::move(packet.bytes);
    return true;
}

void EnetClient::disconnect(std::chrono::milliseconds deadline) {
    if (!peer_) return;
    // Set before any servicing, so that the coming event is not counted as the server's doing.
    disconnect_requested_ = true;
    enet_peer_disconnect(peer_, 0);
    auto until = std::chrono::steady_clock::now() + deadline;
    while (peer_ && connected_ && std::chrono::steady_clock::now() < until) service(std::chrono::milliseconds(5));
    // No acknowledgement came in time, so the peer is dropped locally.
    if (peer_ && connected_) enet_peer_reset(peer_);
    connected_ = false;
    peer_ = nullptr;
}

}  // namespace test_support
