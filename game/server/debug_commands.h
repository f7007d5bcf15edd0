// The debug and test commands.
#pragma once

#include <string>

#include "engine/protocol.h"
#include "game/debug_records.h"
#include "game/rpc_table.h"

// DEBUG_GROUP_STATS to every logged-in client: byte 6, the s64 number of chunk groups, then for
// each group its id, chunk count, entity count and item-pool count (s64 each). Sent with each
// replication pass.
void pack_debug_group_stats(Packet& packet);
void send_debug_group_stats();

struct _ENetPeer;
// DEBUG_QUERY_GAME_STATE (packet type 7): two corner tiles and an owner after the type byte.
// The summary it answers with comes with the debug commands; until then the request is read and
// not answered.
void handle_debug_query_game_state(_ENetPeer* peer, Packet& reader);

// TEST_EVENT to the peer on channel 1, the only channel-1 traffic: the scenario runner's lines
// and its final counts, each repeating the request value.
void send_test_event_ch1(_ENetPeer* peer, u64 request, TEST_EVENT_KIND kind, const std::string& text, s32 passed,
                         s32 failed);
