// What a felled tree and a mined-out iron ore deposit share: the block is marked DESTROYED and
// for the database, its material is spawned as one stack of the world owner on its tile, and
// the new stack is sent to the subscribers of its chunk at once.
#pragma once

#include "game/block/block.h"
#include "game/item/item_stack.h"

struct FellingYield {
    Type item_kind;
    ItemSpawnResult (*spawn)(world_tile tile, s64 count);
    // Wake the haul tasks that wait for the kind.
    bool notify_waiting_tasks = false;
    // The three log lines: the spawn, its failed replication, its failure.
    std::string_view spawned_text;
    std::string_view replication_failed_text;
    std::string_view failed_text;
};

// Destroys the block and leaves `material` items of the yield's kind; nothing while its health
// is above 0.
void fell_block_with_yield(Block& block, s64 material, const FellingYield& yield);
