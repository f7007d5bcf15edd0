// The frame flush's side of the dirty id queues (the world marks objects through game/outbox.h).
#pragma once

#include <string_view>
#include <vector>

#include "engine/types.h"
#include "game/outbox.h"

struct DirtyIdQueues {
    std::vector<task_id> task_ids;
    std::vector<stockpile_id> stockpile_ids;
    std::vector<entity_id> entity_ids;
    std::vector<block_id> block_ids;
};
// Moves the four queues out whole under the mutex, leaving them empty (the frame flush's take).
DirtyIdQueues db_take_dirty_queues();

// The requeue of a failed pipelined upsert of "tasks", "blocks", "entities" or "stockpiles", of
// a stockpile's slot rewrite ("stockpile_slots", keyed by the stockpile), or of an order insert
// ("ask_orders", "bid_orders": the order is marked for a new insert): looks the live object up
// and marks it; false when it is not found.
bool db_requeue_mark_live_object(std::string_view table, u64 object_id);
