// The debug and test commands: the game-state query (packet type 7), the group statistics, and
// the three debug RPCs (set the world clock, clear the world, run a built-in scenario).
//
// The three RPCs run only when the environment held BRIMLETS_DEBUG_COMMANDS=1 at start-up: a
// login needs only a name, and DEBUG_CLEAR_WORLD drops the schema. The query and the group
// statistics only read and stay open to every peer.
#pragma once

#include <string>

#include "engine/protocol.h"
#include "game/coordinates.h"
#include "game/debug_records.h"
#include "game/rpc_table.h"

// Read once by start-up (read_debug_commands_gate), which warns when the gate is open.
extern bool debug_commands_enabled;
void read_debug_commands_gate();

// DEBUG_GROUP_STATS to every logged-in client: byte 6, the s64 number of chunk groups, then for
// each group its id, chunk count, entity count and item-pool count (s64 each). Sent with each
// replication pass.
void pack_debug_group_stats(Packet& packet);
void send_debug_group_stats();

// The summary the query answers with: live wheat fields and exchanges in the inclusive tile area
// (chunks in storage order), the owner's live item stacks wherever they are (groups in list
// order), and the worker units standing in the area; each list stops once full.
void build_debug_game_state_snapshot(DebugGameStateSnapshot& snapshot, world_tile first, world_tile second,
                                     player_id owner);

struct _ENetPeer;
// DEBUG_QUERY_GAME_STATE (packet type 7): two corner tiles and an owner after the type byte,
// answered for any connected peer with DEBUG_GAME_STATE_SNAPSHOT (byte 8 and the 4992 bytes of
// the summary) on channel 0. A truncated request gets no reply.
void handle_debug_query_game_state(_ENetPeer* peer, Packet& reader);

// TEST_EVENT to the peer on channel 1, the only channel-1 traffic: the scenario runner's lines
// and its final counts, each repeating the request value.
void send_test_event_ch1(_ENetPeer* peer, u64 request, TEST_EVENT_KIND kind, const std::string& text, s32 passed,
                         s32 failed);
