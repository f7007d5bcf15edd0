// Player records: one per account known to the server, logged in or not, for as long as the
// server runs. The initialiser sets `object_type` to Player and every other member to zero.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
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
    TaskManager* task_manager = nullptr;  // owned by the task system; freed with the table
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

// ---------------------------------------------------------------------------------------------
// The players table (game/player.cpp)
//
// Every account known to the server, logged in or not, by id. Records are held by the table in
// insertion order and never move: the address of a player stays valid until the table is
// emptied, whatever is added later, so group threads and connections may keep it. The table
// changes only on the main thread (account creation at login, loading at start-up); lookups by
// id also run on the chunk-group threads during the step, reading only.

struct PlayerTable {
    std::deque<Player> records;                      // insertion order; stable addresses
    std::unordered_map<player_id, Player*> by_id;
};

extern PlayerTable players;

// Adds the record, or overwrites the one with the same id in place (its task manager, when the
// record brings another, is freed); the stored record.
Player* put_player(const Player& record);
// The number of entries (one per id).
s64 player_count();
// Removes the player with the id when it is the one added last, so that no other record moves
// (group threads and connections keep their addresses); its task manager is freed. False, with
// nothing changed, for any other player or an id not in the table.
bool remove_last_player(player_id id);
// Empties the table (the debug world reset's reload, shut-down) and frees the players' task
// managers; earlier addresses become invalid.
void clear_players();

Player* get_player(player_id id);
// The first player in insertion order whose user name has exactly these bytes (case matters,
// no trimming); null when none.
Player* get_player(std::string_view username);
// Red, green and blue from the three high bytes, each / 255; the low byte is ignored.
vec3 player_colour_from_u32(u32 packed);
// The tile n = id mod 64 steps along a square spiral from (0, 0): legs of 1, 1, 2, 2, 3, 3, ...
// tiles turning +x, +y, -x, -y. Ids that differ by a multiple of 64 share a tile.
world_tile player_spawn_tile(player_id id);
