// The debug and test commands.
#pragma once

#include "engine/protocol.h"
#include "game/debug_records.h"

// DEBUG_GROUP_STATS to every logged-in client: byte 6, the s64 number of chunk groups, then for
// each group its id, chunk count, entity count and item-pool count (s64 each). Sent with each
// replication pass.
void pack_debug_group_stats(Packet& packet);
void send_debug_group_stats();
