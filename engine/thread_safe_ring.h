// A fixed ring of N entries guarded by one mutex. Full at N entries; popped slots are reset
// to a default entry. The *_locked operations expect the caller to hold `mutex`.
#pragma once

#include <mutex>
#include <utility>

#include "engine/assert.h"
#include "engine/types.h"

template <class Entry, u64 N>
struct Thread_Safe_Ring {
    Entry entries[N] = {};
    u64 read_index = 0;
    u64 write_index = 0;
    u64 count = 0;
    std::mutex mutex;
};

struct RingPush {
    bool pushed;
    bool was_empty;
};

template <class Entry, u64 N>
void thread_safe_ring_init(Thread_Safe_Ring<Entry, N>& ring) {
    std::lock_guard lock(ring.mutex);
    BRIM_ASSERT(ring.count == 0, "Resetting a non-empty thread-safe ring.");
    for (auto& e : ring.entries) e = Entry{};
    ring.read_index = ring.write_index = ring.count = 0;
}

template <class Entry, u64 N>
RingPush thread_safe_ring_try_push_locked(Thread_Safe_Ring<Entry, N>& ring, Entry& entry) {
    if (ring.count == N) return {false, false};
    bool was_empty = ring.count == 0;
    ring.entries[ring.write_index] = std::move(entry);
    entry = Entry{};
    ring.write_index = (ring.write_index + 1) % N;
    ring.count += 1;
    return {true, was_empty};
}

template <class Entry, u64 N>
bool thread_safe_ring_try_pop_locked(Thread_Safe_Ring<Entry, N>& ring, Entry& out) {
    if (ring.count == 0) return false;
    out = std::move(ring.entries[ring.read_index]);
    ring.entries[ring.read_index] = Entry{};
    ring.read_index = (ring.read_index + 1) % N;
    ring.count -= 1;
    return true;
}

template <class Entry, u64 N>
bool thread_safe_ring_try_pop(Thread_Safe_Ring<Entry, N>& ring, Entry& out) {
    std::lock_guard lock(ring.mutex);
    return thread_safe_ring_try_pop_locked(ring, out);
}
