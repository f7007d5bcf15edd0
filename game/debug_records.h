// The records of the debug and test commands' replies, as they travel on the wire.
#pragma once

#include "engine/reflection.h"
#include "engine/types.h"

struct DebugWheatEntry {
    s64 tile_x = 0;
    s64 tile_y = 0;
    s64 wheatstate = 0;  // the WHEAT_STATE value
};
BRIM_REFLECT(DebugWheatEntry, field("tile_x", &DebugWheatEntry::tile_x), field("tile_y", &DebugWheatEntry::tile_y),
             field("wheatstate", &DebugWheatEntry::wheatstate))

struct DebugItemEntry {
    u64 owner_id = 0;
    s64 count = 0;
    u8 item_name[32] = {};  // the item class's name, at most 31 bytes, zero-filled after
};
BRIM_REFLECT(DebugItemEntry, field("owner_id", &DebugItemEntry::owner_id), field("count", &DebugItemEntry::count),
             field("item_name", &DebugItemEntry::item_name))

struct DebugBrimletEntry {
    u64 id = 0;     // entity_id
    s64 state = 0;  // the BRIMLET_STATE value
};
BRIM_REFLECT(DebugBrimletEntry, field("id", &DebugBrimletEntry::id), field("state", &DebugBrimletEntry::state))

struct DebugBlockEntry {
    u64 id = 0;  // block_id
    s64 tile_x = 0;
    s64 tile_y = 0;
};
BRIM_REFLECT(DebugBlockEntry, field("id", &DebugBlockEntry::id), field("tile_x", &DebugBlockEntry::tile_x),
             field("tile_y", &DebugBlockEntry::tile_y))

// The DEBUG_GAME_STATE_SNAPSHOT reply: 4992 raw bytes; entries past a count are all zero bytes.
struct DebugGameStateSnapshot {
    s64 wheat_count = 0;
    DebugWheatEntry wheats[64] = {};
    s64 item_count = 0;
    DebugItemEntry items[64] = {};
    s64 brimlet_count = 0;
    DebugBrimletEntry brimlets[16] = {};
    s64 exchange_count = 0;
    DebugBlockEntry exchanges[4] = {};
};
BRIM_REFLECT(DebugGameStateSnapshot, field("wheat_count", &DebugGameStateSnapshot::wheat_count),
             field("wheats", &DebugGameStateSnapshot::wheats), field("item_count", &DebugGameStateSnapshot::item_count),
             field("items", &DebugGameStateSnapshot::items),
             field("brimlet_count", &DebugGameStateSnapshot::brimlet_count),
             field("brimlets", &DebugGameStateSnapshot::brimlets),
             field("exchange_count", &DebugGameStateSnapshot::exchange_count),
             field("exchanges", &DebugGameStateSnapshot::exchanges))
