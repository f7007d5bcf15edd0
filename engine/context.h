// The implicit per-thread context: the logger with the verbosity and topic mask it filters by,
// the thread's temporary storage and random generator, and the identity of the request being
// handled. Code that changes a field for one call does so through ContextScope, which restores
// the whole context when it ends.
#pragma once

#include <string_view>

#include "engine/types.h"

struct _ENetPeer;
struct Player;
struct ServerNode;
struct TemporaryStorage;

// The client whose packet is being handled.
struct Client_Context {
    _ENetPeer* peer = nullptr;
    player_id id = 0;
    Player* player = nullptr;
};

// message: the formatted text; data: the logger's data (the topic mask); flags: the message
// flags; bits: the topic and destination bits.
using Logger_Proc = void (*)(std::string_view message, void* data, u32 flags, u32 bits);

enum Verbosity : s32 { VERBOSITY_NORMAL = 0, VERBOSITY_VERBOSE = 1, VERBOSITY_VERY_VERBOSE = 2 };

struct Context {
    u32 thread_index = 0;  // 0 on the main thread; each thread started by the thread layer gets its own
    Logger_Proc logger = nullptr;
    void* logger_data = nullptr;
    s32 verbosity = VERBOSITY_NORMAL;
    TemporaryStorage* temporary_storage = nullptr;
    u64 random_state = 0x853c49e6748fea9bULL;

    s64* chunk_snapshot_byte_count = nullptr;
    s64* chunk_snapshot_packet_count = nullptr;
    Client_Context network_client;
    ServerNode* network_node = nullptr;
    u64 network_rpc_call_id = 0;
};

// Declared constinit, so every access is a plain thread-local load. Without it each access in
// another file goes through an initialisation wrapper, and on that path the null check of
// UndefinedBehaviorSanitizer (GCC 12, binutils 2.40) tests stale flags and reports a null
// context on the first log line.
extern constinit thread_local Context context;

// Runs the enclosed code with a modified copy of the context.
class ContextScope {
public:
    explicit ContextScope(const Context& replacement) : saved_(context) { context = replacement; }
    ~ContextScope() { context = saved_; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    Context saved_;
};

// The thread's random generator (a 64-bit permuted congruential generator).
void random_seed(u64 seed);
u32 random_u32();
// 24 random bits divided by 16777215: uniform in [0, 1], both ends included.
f32 random_unit_f32();
