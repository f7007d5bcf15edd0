// Login and logout: a client becomes a player by naming an account in a LOGIN_REQUEST; its
// disconnect ends the login.
#pragma once

#include <enet/enet.h>

#include "engine/math.h"
#include "engine/protocol.h"

// LOGIN_REQUEST, the reader after the type byte. A name that does not read gets the ERROR
// packet.
void handle_login_request(Packet& reader, ENetPeer* peer);
// Every DISCONNECT of the client host.
void handle_logout_request(ENetPeer* peer);
// LOGIN_REPLY: the type, the result and, for OK only, the player id and the camera position.
void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id player, vec2 camera);
