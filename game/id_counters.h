// The object id counters of entities, blocks, item stacks and tasks, and the raise they share.
//
// A counter holds the id that the next new object takes: it starts at 1 (0 is never an id), is
// raised past every id read back or given explicitly, and is never lowered except by the debug
// world reset. The chunk-group threads take ids at the same time as the main thread, so the
// counters are atomic: each take and raise is one atomic step. The entity, block and item
// counters are defined beside the chunk storage (game/chunk.cpp).
#pragma once

#include <atomic>

#include "engine/types.h"

extern std::atomic<u64> next_entity_id;
extern std::atomic<u64> next_block_id;
extern std::atomic<u64> next_item_id;
extern std::atomic<u64> next_task_id;

// Each takes the counter's value and raises the counter by 1.
entity_id allocate_entity_id();
block_id allocate_block_id();
item_id allocate_item_id();
// Raise the counter to id + 1 when id is at or above it; an id with the generated bit never
// moves the entity and block counters (item stacks have no generated ids).
void remember_entity_id(entity_id id);
void remember_block_id(block_id id);
void remember_item_id(item_id id);

// Raises the counter to `next` when it is lower; never lowers it. Any thread.
void id_counter_raise(std::atomic<u64>& counter, u64 next);
