// Player records: one per account known to the server, logged in or not, for as long as the
// server runs. The initialiser sets `object_type` to Player and every other member to zero.
#pragma once

#include <string>
#include <vector>

#include "engine/math.h"
#include "engine/reflection.h"
#include "game/coordinates.h"
#include "game/object.h"

struct _ENetPeer;
struct TaskManager;  // the player's task queue and task storage, made by the task system

// The client's input state, kept with the player.
struct VirtualInput {
    bool up = false;
    bool left = false;
    bool down = false;
    bool right = false;
    bool mouse_left = false;
    bool mouse_middle = false;
    bool mouse_right = false;
    vec2 mouse;
    vec2 mouse_delta;
    vec2 mouse_in_world;
    u8 last_char = 0;
};
BRIM_REFLECT(VirtualInput, field("up", &VirtualInput::up), field("left", &VirtualInput::left),
             field("down", &VirtualInput::down), field("right", &VirtualInput::right),
             field("mouse_left", &VirtualInput::mouse_left), field("mouse_middle", &VirtualInput::mouse_middle),
             field("mouse_right", &VirtualInput::mouse_right), field("mouse", &VirtualInput::mouse),
             field("mouse_delta", &VirtualInput::mouse_delta), field("mouse_in_world", &VirtualInput::mouse_in_world),
             field("last_char", &VirtualInput::last_char))

struct Player : Object {
    player_id id;          // the account id
    std::string username;  // byte for byte
    vec3 colour;           // red, green, blue in [0, 1]
    std::vector<entity_id> selected_brimlets;
    vec2 saved_camera_pos;
    bool saved_camera_pos_set = false;
    bool logged_in = false;
    VirtualInput virtual_input;
    TaskManager* task_manager = nullptr;
    _ENetPeer* peer = nullptr;  // the logged-in client's connection

    Player();
};
BRIM_REFLECT(Player, base<Object>("object"), field("id", &Player::id), field("username", &Player::username),
             field("colour", &Player::colour), field("selected_brimlets", &Player::selected_brimlets),
             field("saved_camera_pos", &Player::saved_camera_pos, NoNetworking | JsonIgnore),
             field("saved_camera_pos_set", &Player::saved_camera_pos_set, NoNetworking | JsonIgnore),
             field("logged_in", &Player::logged_in),
             field("virtual_input", &Player::virtual_input, NoNetworking | JsonIgnore),
             field("task_manager", &Player::task_manager, NoNetworking | JsonIgnore),
             field("peer", &Player::peer, NoNetworking | JsonIgnore))

inline Player::Player() { object_type = type_of<Player>(); }
