// The task id counter and the raise that every object id counter shares. The block, entity and
// item counters live with the chunk storage (game/chunk.h).
//
// A counter holds the id that the next new object takes: it starts at 1 (0 is never an id), is
// raised past every id read back or given explicitly, and is never lowered except by the debug
// world reset. The chunk-group threads take ids at the same time as the main thread, so the
// counters are atomic.
#pragma once

#include <atomic>

#include "engine/types.h"

extern std::atomic<u64> next_task_id;

// Raises the counter to `next` when it is lower; never lowers it. Any thread.
void id_counter_raise(std::atomic<u64>& counter, u64 next);
