// The seven built-in scenarios that a client runs on the live server by name. Each checks one
// area of the world with the harness's checks (game/scenarios/test_harness.h), runs on the main
// thread while the chunk-group threads wait, and leaves the world as it found it.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "game/coordinates.h"
#include "game/scenarios/test_harness.h"

bool run_world_clock_test();
bool run_pathfinding_hierarchy_test();
bool run_chunk_storage_test();
bool run_entity_lifecycle_test();
bool run_entity_replication_batch_test();
bool run_handheld_tool_test();
bool run_player_contract_test();

void register_world_clock_test();
void register_pathfinding_hierarchy_test();
void register_chunk_storage_test();
void register_entity_lifecycle_test();
void register_entity_replication_batch_test();
void register_handheld_tool_test();
void register_player_contract_test();

// The chunk keys the two chunk scenarios build on. A chunk of the live world at any of them
// (in any state, in a group or not) makes the scenario refuse with one failed check and touch
// nothing: it may be generating on a worker or be held by a group.
inline constexpr std::array<chunk_key, 14> PATHFINDING_SCENARIO_KEYS = {
    chunk_key(9000, -9000), chunk_key(9010, -9000), chunk_key(9011, -9000), chunk_key(9020, -9000),
    chunk_key(9021, -9000), chunk_key(9030, -9000), chunk_key(9031, -9000), chunk_key(9032, -9000),
    chunk_key(9040, -9000), chunk_key(9041, -9000), chunk_key(9042, -9000), chunk_key(9043, -9000),
    chunk_key(9050, -9000), chunk_key(9051, -9000)};
inline constexpr std::array<chunk_key, 9> CHUNK_STORAGE_SCENARIO_KEYS = {
    chunk_key(9100, -9100), chunk_key(9101, -9100), chunk_key(9102, -9100), chunk_key(9103, -9100),
    chunk_key(9104, -9100), chunk_key(9105, -9100), chunk_key(9106, -9100), chunk_key(9107, -9100),
    chunk_key(9108, -9100)};
inline constexpr std::string_view SCENARIO_KEYS_TAKEN_CHECK = "scenario chunk keys are free";

// The player ids of the contract scenario; any of them in the player table or named by a
// contract makes it refuse.
inline constexpr std::array<u64, 3> CONTRACT_SCENARIO_PLAYER_IDS = {910101, 910102, 910103};
inline constexpr std::string_view CONTRACT_IDS_TAKEN_CHECK = "contract test player ids are free";

// Whether any of the keys holds a resident chunk or is held by a chunk group.
bool scenario_chunk_keys_taken(std::span<const chunk_key> keys);

// The contracts in the contract table whose liege or vassal is one of the non-zero ids.
s64 count_contract_test_contracts(player_id a, player_id b, player_id c);
