/*
 * Stores player records in a deque, which gives them insertion order and fixed addresses, and maps
 * each id to its record's address for quick lookup. Adding stores the record before mapping it;
 * removing unmaps it first, so the map holds no pointer to a dropped record. The colour and spawn
 * helpers leave the table alone.
 */
#include "game/player.h"

#include "game/task/task.h"

PlayerTable players;

Player* put_player(const Player& record) {
    auto it = players.by_id.find(record.id);
    if (it != players.by_id.end()) {
        // The task system owns managers; one replaced here would be lost.
        if (it->second->task_manager != record.task_manager) destroy_task_manager(it->second->task_manager);
        *it->second = record;
        return it->second;
    }
    Player& stored = players.records.emplace_back(record);
    players.by_id.emplace(record.id, &stored);
    return &stored;
}

s64 player_count() { return s64(players.by_id.size()); }

bool remove_last_player(player_id id) {
    if (players.records.empty() || players.records.back().id != id) return false;
    auto it = players.by_id.find(id);
    if (it == players.by_id.end() || it->second != &players.records.back()) return false;
    // The manager is freed while the map entry still leads to the record; erasing the entry ends
    // the use of `it`.
    destroy_task_manager(it->second->task_manager);
    players.by_id.erase(it);
    players.records.pop_back();
    return true;
}

void clear_players() {
    for (Player& player : players.records) destroy_task_manager(player.task_manager);
    players.by_id.clear();
    players.records.clear();
}

Player* get_player(player_id id) {
    auto it = players.by_id.find(id);
    return it == players.by_id.end() ? nullptr : it->second;
}

Player* get_player(std::string_view username) {
    for (Player& player : players.records)
        if (player.username.size() == username.size() && player.username == username) return &player;
    return nullptr;
}

vec3 player_colour_from_u32(u32 packed) {
    return vec3{f32((packed >> 24) & 0xFF) / 255.0f, f32((packed >> 16) & 0xFF) / 255.0f,
                f32((packed >> 8) & 0xFF) / 255.0f};
}

world_tile player_spawn_tile(player_id id) {
    static constexpr s64 DX[4] = {1, 0, -1, 0};
    static constexpr s64 DY[4] = {0, 1, 0, -1};
    // The unsigned remainder keeps the walk at 0 to 63 steps. Id 5 goes (1,0), (1,1), (0,1),
    // (-1,1) and ends at (-1,0), partway through the second leg of length 2.
    s64 steps = s64(u64(id) % 64);
    world_tile tile{0, 0};
    s64 leg = 1;
    s32 direction = 0;
    while (steps > 0) {
        for (s32 twice = 0; twice < 2 && steps > 0; ++twice) {
            for (s64 i = 0; i < leg && steps > 0; ++i, --steps) {
                tile.x += DX[direction];
                tile.y += DY[direction];
            }
            direction = (direction + 1) % 4;
        }
        ++leg;
    }
    return tile;
}
