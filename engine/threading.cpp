/*
 * Starts and joins threads that each run with a fresh context and their own temporary storage, and
 * provides a barrier that the same threads can pass repeatedly. What a new thread inherits is
 * captured by value in the creating thread, because the context it would read after starting is
 * its own.
 */
#include "engine/threading.h"

#include <pthread.h>

#include <atomic>
#include <system_error>

#include "engine/context.h"
#include "engine/temp_storage.h"

namespace {
struct ThreadStart {
    Thread_Proc proc;
    void* data;
    s64 temporary_storage_size;
    Logger_Proc logger;
    void* logger_data;
    u32 thread_index;
};

std::atomic<u32> next_thread_index{1};

void thread_main(ThreadStart start) {
    TemporaryStorage storage;
    temporary_storage_init(storage, start.temporary_storage_size);
    context = Context{};
    context.thread_index = start.thread_index;
    random_seed(start.thread_index);
    context.logger = start.logger;
    context.logger_data = start.logger_data;
    context.verbosity = VERBOSITY_NORMAL;
    context.temporary_storage = &storage;
    start.proc(start.data);
    // The storage is a local of this function, so the context must stop naming it before it is
    // freed; blocks that proc took from it die here.
    context.temporary_storage = nullptr;
    temporary_storage_free(storage);
}
}  // namespace

bool thread_start(Thread& thread, const char* name, Thread_Proc proc, void* data,
                  s64 temporary_storage_size) {
    ThreadStart start{proc, data, temporary_storage_size, context.logger, context.logger_data,
                      next_thread_index.fetch_add(1)};
    thread.name = name ? name : "";
    try {
        // The handle must not be joinable here, since assigning over a running std::thread
        // terminates the process. Only the pointer is passed on, so data must stay valid while
        // proc uses it.
        thread.handle = std::thread(thread_main, start);
    } catch (const std::system_error&) {
        return false;
    }
    if (!thread.name.empty()) {
        std::string short_name = thread.name.substr(0, 15);
        pthread_setname_np(thread.handle.native_handle(), short_name.c_str());
    }
    return true;
}

void thread_join(Thread& thread) {
    if (thread.handle.joinable()) thread.handle.join();
}

// Stays true after proc has returned, until thread_join.
bool thread_is_running(const Thread& thread) { return thread.handle.joinable(); }

void init_barrier(Barrier& barrier, s32 count) {
    std::lock_guard lock(barrier.mutex);
    barrier.count = count;
    barrier.waiting = 0;
}

void phase1(Barrier& barrier) {
    {
        std::lock_guard lock(barrier.mutex);
        barrier.waiting += 1;
        if (barrier.waiting == barrier.count && barrier.count != 0) barrier.turnstile_1.release(barrier.count);
    }
    // Waits outside the lock so that the others can arrive. With a count of 3, the third arrival
    // releases three permits, one for each thread including itself.
    barrier.turnstile_1.acquire();
}

void phase2(Barrier& barrier) {
    {
        std::lock_guard lock(barrier.mutex);
        barrier.waiting -= 1;
        // The second turnstile opens only when all have left the first, so a fast thread cannot
        // lap the others and take a permit meant for them.
        if (barrier.waiting == 0) barrier.turnstile_2.release(barrier.count);
    }
    barrier.turnstile_2.acquire();
}

void wait(Barrier& barrier) {
    phase1(barrier);
    phase2(barrier);
}
