// Temporary storage: a per-thread bump arena for scratch data that lives until the owner resets
// it in one step (the main thread at the end of every frame, a worker after each job).
// Nothing that outlives the reset may point into it. When the arena runs out it takes overflow
// blocks from the heap; the next reset frees them and grows the arena to the high-water mark.
#pragma once

#include "engine/types.h"

struct TemporaryStorageOverflow;

struct TemporaryStorage {
    u8* data = nullptr;
    s64 size = 0;
    s64 occupied = 0;
    s64 high_water_mark = 0;  // bytes in use at the fullest point since the last reset
    TemporaryStorageOverflow* overflow = nullptr;
};

void temporary_storage_init(TemporaryStorage& storage, s64 size);
void temporary_storage_free(TemporaryStorage& storage);
void temporary_storage_reset(TemporaryStorage& storage);

// Blocks are 8-byte aligned and uninitialised.
void* temporary_storage_alloc(TemporaryStorage& storage, s64 size);
// A block of new_size whose first old_size bytes equal old's. The old block is kept when its
// size rounded up to 8 already covers new_size; otherwise a new block is taken, the bytes are
// copied and the old block stays allocated until the reset.
void* temporary_storage_resize(TemporaryStorage& storage, void* old, s64 old_size, s64 new_size);

// The calling thread's temporary storage (from its context; a thread whose context names none
// gets one of its own on first use).
void* talloc(s64 size);
void* tresize(void* old, s64 old_size, s64 new_size);
void reset_temporary_storage();
