#include "game/server/login.h"

#include <string>

#include "definitions.h"
#include "engine/packet_codec.h"
#include "game/server/connections.h"
#include "game/server/rpc_handlers.h"

// Accounts come with the logins; until then no name names one, so every request that reads is
// refused as an unknown account and nothing is bound.
void handle_login_request(Packet& reader, ENetPeer* peer) {
    std::string name;
    (void)packet_read(reader, &name);
    if (server_packet_failed(reader, peer, PACKET_TYPE::LOGIN_REQUEST)) return;
    send_login_reply(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT, 0, vec2{});
}

// The logout of a player comes with the logins; the binding of the peer goes in any case, since
// the peer's slot is reused by the next connection.
void handle_logout_request(ENetPeer* peer) {
    if (!peer || !peer->data) return;
    delete static_cast<u64*>(peer->data);
    peer->data = nullptr;
}

void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id player, vec2 camera) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
    packet_write(packet, result);
    if (result == LOGIN_RESULT::OK) {
        packet_write(packet, player);
        packet_write(packet, camera);
    }
    log_info(TOPIC_NETWORK, "Sending login reply: result=% player_id=% camera=%", enum_member_name(result),
             result == LOGIN_RESULT::OK ? player : player_id(0), result == LOGIN_RESULT::OK ? camera : vec2{});
    (void)server_send_packet(peer, packet, 0);
}

// The logins fill this: the camera is stored with the caller's player record.
void handle_rpc_save_camera_position(vec2) {}
