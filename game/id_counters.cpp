#include "game/id_counters.h"

std::atomic<u64> next_task_id{1};

void id_counter_raise(std::atomic<u64>& counter, u64 next) {
    u64 current = counter.load(std::memory_order_acquire);
    while (current < next && !counter.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) {
    }
}
