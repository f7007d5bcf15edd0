// The members that two chunk groups write in one step: a worker unit of one group works a block
// or strikes an animal that stands in another group's chunk, while that group's own rules step
// the same record. Both sides reach those members only through these accessors (relaxed atomic
// reads, writes and read-modify-writes), so neither sees a torn or lost value:
// - blocks: `health`, `state`, `build_progress`, `dirty`, a wheat's `wheatstate`, a bush's
//   `bushstate`;
// - animals: `health`, `lifecycle_state`, `dirty` and each coordinate of `p`.
// Each access is one indivisible step; a sequence of them is not. Any thread.
#pragma once

#include <atomic>

#include "game/coordinates.h"

template <class T>
T shared_load(const T& member) {
    return std::atomic_ref<T>(const_cast<T&>(member)).load(std::memory_order_relaxed);
}

template <class T>
void shared_store(T& member, T value) {
    std::atomic_ref<T>(member).store(value, std::memory_order_relaxed);
}

// Applies `change` to the member's value until no other thread wrote it in between; the value it
// replaced.
template <class T, class Change>
T shared_update(T& member, Change change) {
    std::atomic_ref<T> ref(member);
    T seen = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(seen, change(seen), std::memory_order_relaxed)) {
    }
    return seen;
}

// A position's two coordinates, each read or written indivisibly (the pair is not).
inline world_pos shared_load_pos(const world_pos& p) { return world_pos(shared_load(p.x), shared_load(p.y)); }
inline void shared_store_pos(world_pos& p, world_pos value) {
    shared_store(p.x, value.x);
    shared_store(p.y, value.y);
}
