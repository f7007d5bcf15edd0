// A real ENet client for end-to-end tests: connects to the server on loopback, sends packets,
// receives them with their channel and with deadlines. While it waits it calls its pump, so a
// test can drive a client host of its own on the same thread (an in-process server).
#pragma once

#include <enet/enet.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct ReceivedPacket {
    std::vector<unsigned char> bytes;
    int channel = 0;
};

class EnetClient {
public:
    using Pump = std::function<void()>;

    explicit EnetClient(Pump pump = {});
    ~EnetClient();
    EnetClient(const EnetClient&) = delete;
    EnetClient& operator=(const EnetClient&) = delete;

    // Connects to 127.0.0.1:port; false when no connection was made before the deadline.
    bool connect(int port, std::chrono::milliseconds deadline);
    bool connected() const { return peer_ != nullptr && connected_; }

    bool send(const std::vector<unsigned char>& bytes, int channel = 0);
    // The next received packet, or false when none arrived before the deadline.
    bool receive(ReceivedPacket& packet, std::chrono::milliseconds deadline);
    bool receive(std::vector<unsigned char>& bytes, std::chrono::milliseconds deadline);
    // Disconnects and waits for the server's acknowledgement (bounded).
    void disconnect(std::chrono::milliseconds deadline);
    // Whether the server disconnected this client (seen while servicing).
    bool disconnected_by_server() const { return disconnected_by_server_; }
    unsigned disconnect_data() const { return disconnect_data_; }

    // Services the client host once (after the pump), waiting at most `wait` for an event.
    void service(std::chrono::milliseconds wait);

private:
    Pump pump_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool disconnect_requested_ = false;
    bool disconnected_by_server_ = false;
    unsigned disconnect_data_ = 0;
    std::deque<ReceivedPacket> received_;
};

}  // namespace test_support
