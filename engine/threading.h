// Threads, the frame barrier and the synchronisation names the rest of the server uses.
//
// Threads started here take the creating thread's logger and topic mask, run at verbosity
// normal (so their verbose-only lines are dropped) and get temporary storage of their own.
// A thread that wants the main thread's verbosity installs the project logger itself.
#pragma once

#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "engine/types.h"

using Semaphore = std::counting_semaphore<>;

using Thread_Proc = void (*)(void* data);

struct Thread {
    std::thread handle;
    std::string name;
};

// Starts proc(data) on a new thread named `name` (at most 15 bytes reach the system; empty
// leaves the name alone). False when the thread could not be created.
[[nodiscard]] bool thread_start(Thread& thread, const char* name, Thread_Proc proc, void* data,
                                s64 temporary_storage_size);
void thread_join(Thread& thread);
bool thread_is_running(const Thread& thread);

// Reusable two-turnstile barrier for a fixed number of threads.
struct Barrier {
    s32 count = 0;
    s32 waiting = 0;
    std::mutex mutex;
    Semaphore turnstile_1{0};
    Semaphore turnstile_2{0};
};

void init_barrier(Barrier& barrier, s32 count);
void phase1(Barrier& barrier);
void phase2(Barrier& barrier);
void wait(Barrier& barrier);
