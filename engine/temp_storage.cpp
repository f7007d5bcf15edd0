/*
 * Serves scratch blocks by advancing an offset through one heap buffer, then from a linked list of
 * separate pages once a request no longer fits. Neither the buffer nor a page moves before the
 * reset, so earlier blocks keep their addresses. The reset drops all blocks together and sizes the
 * buffer from the mark that allocation kept. The talloc group runs the same operations on the
 * storage the calling thread's context points to.
 */
#include "engine/temp_storage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/assert.h"
#include "engine/context.h"

struct TemporaryStorageOverflow {
    TemporaryStorageOverflow* previous;
    s64 size;
    s64 occupied;
    alignas(16) u8 bytes[];
};

static s64 round8(s64 n) { return (n + 7) & ~s64(7); }

void temporary_storage_init(TemporaryStorage& storage, s64 size) {
    // Releases whatever the struct already holds, so it must be default-initialised or in use;
    // garbage pointers would be freed.
    temporary_storage_free(storage);
    storage.size = round8(std::max<s64>(size, 64));
    storage.data = static_cast<u8*>(std::malloc(size_t(storage.size)));
    BRIM_ASSERT(storage.data != nullptr, "temporary storage allocation of % bytes failed", storage.size);
}

static void free_overflow(TemporaryStorage& storage) {
    for (auto* page = storage.overflow; page;) {
        auto* previous = page->previous;
        std::free(page);
        page = previous;
    }
    storage.overflow = nullptr;
}

void temporary_storage_free(TemporaryStorage& storage) {
    free_overflow(storage);
    std::free(storage.data);
    storage = TemporaryStorage{};
}

void temporary_storage_reset(TemporaryStorage& storage) {
    if (storage.overflow) {
        // Grow to the frame's high-water mark so the next frame of the same shape fits.
        s64 wanted = round8(storage.high_water_mark + storage.high_water_mark / 4);
        // No bytes are carried over. If 16000 of 16384 bytes are taken and 1000 more are
        // requested, the mark is 17000 and the new buffer 17000 + 4250, rounded up to 21256.
        free_overflow(storage);
        std::free(storage.data);
        storage.size = wanted;
        storage.data = static_cast<u8*>(std::malloc(size_t(wanted)));
        BRIM_ASSERT(storage.data != nullptr, "temporary storage allocation of % bytes failed", wanted);
    }
    storage.occupied = 0;
    storage.high_water_mark = 0;
}

void* temporary_storage_alloc(TemporaryStorage& storage, s64 size) {
    BRIM_ASSERT(size >= 0, "negative temporary allocation %", size);
    s64 need = round8(size);
    if (!storage.data) temporary_storage_init(storage, 16384);
    // Once a page exists the buffer's tail stays unused until the reset, even for requests that
    // would fit. A zero-size request returns the current position, which the next block shares.
    if (!storage.overflow && storage.occupied + need <= storage.size) {
        void* p = storage.data + storage.occupied;
        storage.occupied += need;
        storage.high_water_mark = std::max(storage.high_water_mark, storage.occupied);
        return p;
    }
    auto* page = storage.overflow;
    if (!page || page->occupied + need > page->size) {
        s64 page_size = std::max<s64>(need, std::max<s64>(storage.size, 65536));
        page = static_cast<TemporaryStorageOverflow*>(
            std::malloc(sizeof(TemporaryStorageOverflow) + size_t(page_size)));
        BRIM_ASSERT(page != nullptr, "temporary storage overflow of % bytes failed", page_size);
        page->previous = storage.overflow;
        page->size = page_size;
        page->occupied = 0;
        storage.overflow = page;
    }
    void* p = page->bytes + page->occupied;
    page->occupied += need;
    // Adds page bytes to the buffer's own, so after any overflow the mark exceeds storage.size and
    // the reset can only enlarge the buffer.
    storage.high_water_mark += need;
    return p;
}

void* temporary_storage_resize(TemporaryStorage& storage, void* old, s64 old_size, s64 new_size) {
    // An old_size of 13 occupies 16 bytes, so growing to 16 stays in place and 17 moves.
    if (old && round8(old_size) >= new_size) return old;
    void* block = temporary_storage_alloc(storage, new_size);
    if (old && old_size > 0) std::memcpy(block, old, size_t(std::min(old_size, new_size)));
    return block;
}

namespace {
// Every thread has temporary storage: a thread whose context names none (one that the thread
// layer did not start, a test's main thread) gets its own on first use.
struct FallbackStorage {
    TemporaryStorage storage;
    ~FallbackStorage() { temporary_storage_free(storage); }
};
thread_local FallbackStorage fallback_storage;
}  // namespace

static TemporaryStorage& current_storage() {
    if (!context.temporary_storage) context.temporary_storage = &fallback_storage.storage;
    return *context.temporary_storage;
}

void* talloc(s64 size) { return temporary_storage_alloc(current_storage(), size); }
void* tresize(void* old, s64 old_size, s64 new_size) {
    return temporary_storage_resize(current_storage(), old, old_size, new_size);
}
void reset_temporary_storage() { temporary_storage_reset(current_storage()); }
