// Login and logout: a client becomes a player by naming an account in a LOGIN_REQUEST; its
// disconnect ends the login. A login reads no credential: the name alone names the account, and
// the one protection is that an account logged in on one peer cannot be taken by another. The
// camera position of each account is kept here (reported at login, saved on request). Main
// thread.
#pragma once

#include <enet/enet.h>

#include <string_view>

#include "engine/math.h"
#include "engine/protocol.h"

struct Player;

// LOGIN_REQUEST, the reader after the type byte. A name that does not read gets the ERROR
// packet.
void handle_login_request(Packet& reader, ENetPeer* peer);
// Every DISCONNECT of the client host.
void handle_logout_request(ENetPeer* peer);
// LOGIN_REPLY: the type, the result and, for OK only, the player id and the camera position.
void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id player, vec2 camera);

// Whether a name that matches no account may become one: 1 to 20 bytes of valid UTF-8 (no
// overlong forms, no surrogates) without control bytes (below 0x20, and 0x7F). Anything else
// would fail the users insert inside a frame batch and roll back the whole batch with it.
bool login_name_acceptable(std::string_view name);
// The record of a new account in `players` (white, no saved camera, logged out).
Player& register_new_player(player_id player, std::string_view username);
// The saved position, else the centre of the home chunk, else (0, 0); (0, 0) for null.
vec2 player_login_camera_position(const Player* player);
// Remembers the position with the player (when known) and writes it to the account row.
bool save_player_camera_position(player_id player, vec2 position);
// WORLD_CLOCK_SNAPSHOT to the peer; nothing for a null peer.
void send_world_clock_snapshot(ENetPeer* peer);
