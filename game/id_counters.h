// Every id counter of the process, in one table.
//
// A counter holds the id that the next new object or row takes: it starts at 1 (0 is never an
// id), is raised past every id read back or given explicitly, and is never lowered except by the
// reset. The chunk-group threads take ids at the same time as the main thread, so each take and
// each raise is one atomic step.
//
// World counters (blocks, entities, item stacks, stockpiles, tasks, craft orders, player
// contracts) start at 1 again with the debug world reset. Account and exchange counters
// (players, subscriptions, ask and bid orders, transactions) are set from their tables'
// watermarks at start-up and after the reset's reload (game/server/database_ids.h).
#pragma once

#include <atomic>
#include <limits>

#include "engine/types.h"

// The integer type of each counter follows its id kind: object ids are unsigned, the ids of
// rows that the database's watermarks set are signed.
template <class Int>
struct IdCounter {
    const char* name;
    std::atomic<Int> next{1};

    // The counter's value, raising the counter by 1; 0 (nothing taken) when the counter stands
    // at 0 or below, which only a failed watermark read leaves.
    Int allocate() {
        Int value = next.load(std::memory_order_acquire);
        for (;;) {
            if (value <= 0) return 0;
            if (next.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                return value;
        }
    }
    // Raises the counter to `value` when it is lower; never lowers it.
    void raise(Int value) {
        Int current = next.load(std::memory_order_acquire);
        while (current < value &&
               !next.compare_exchange_weak(current, value, std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
    }
    // Raises the counter past a stored or given id (id + 1 when id is at or above it).
    void remember(Int id) {
        if (id == std::numeric_limits<Int>::max()) return;  // no counter value lies past it
        raise(id + 1);
    }
    Int load() const { return next.load(std::memory_order_acquire); }
    void store(Int value) { next.store(value, std::memory_order_release); }
};

// X(counter, integer type, reset with the world)
#define ID_COUNTER_LIST(X)                  \
    X(next_block_id, u64, true)             \
    X(next_entity_id, u64, true)            \
    X(next_item_id, u64, true)              \
    X(next_stockpile_id, u64, true)         \
    X(next_task_id, u64, true)              \
    X(next_craftorder_id, u64, true)        \
    X(next_player_contract_id, s64, true)   \
    X(next_player_id, s64, false)           \
    X(next_subscription_id, s64, false)     \
    X(next_ask_order_id, s64, false)        \
    X(next_bid_order_id, s64, false)        \
    X(next_transaction_id, s64, false)

#define ID_COUNTER_DECLARE_(counter, integer, world) extern IdCounter<integer> counter;
ID_COUNTER_LIST(ID_COUNTER_DECLARE_)
#undef ID_COUNTER_DECLARE_

// Sets every world counter back to 1 (the debug world reset and the tests' world).
void reset_id_counters();

// Each takes the counter's value and raises the counter by 1. Any thread. 0 means refused: the
// counter was left unset by a failed watermark read.
entity_id allocate_entity_id();
block_id allocate_block_id();
item_id allocate_item_id();
stockpile_id allocate_stockpile_id();
task_id allocate_task_id();
craftorder_id allocate_craftorder_id();
player_id allocate_player_id();
s64 allocate_subscription_id();
ask_order_id allocate_ask_order_id();
bid_order_id allocate_bid_order_id();
transaction_id allocate_transaction_id();
player_contract_id allocate_player_contract_id();

// Raise the counter to id + 1 when id is at or above it; an id with the generated bit never
// moves the entity and block counters (item stacks have no generated ids).
void remember_entity_id(entity_id id);
void remember_block_id(block_id id);
void remember_item_id(item_id id);
void remember_stockpile_id(stockpile_id id);
void remember_task_id(task_id id);
void remember_craftorder_id(craftorder_id id);
