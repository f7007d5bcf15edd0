// Sends from eight threads at once, as the chunk-group threads send while they step: every
// event arrives, and each thread's events arrive in the order that thread sent them.
#include <gtest/gtest.h>

#include <thread>

#include "engine/threading.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/rpc_events.h"
#include "game/task.h"
#include "tests/support/in_process_server.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr u64 kEventsPerThread = 100;
const chunk_key kWorkshopChunk{2, 3};

struct SenderData {
    u64 thread = 0;
};

// Each thread announces its crafts to the workshop chunk and its task assignments to everybody;
// the ids carry the thread and the sequence.
void send_from_a_group_thread(void* data) {
    u64 thread = static_cast<SenderData*>(data)->thread;
    for (u64 seq = 0; seq < kEventsPerThread; ++seq) {
        send_rpc_craft_finish_to_chunk(kWorkshopChunk, block_id(thread * 1000 + seq), world_tile(64, 96));
        broadcast_rpc_task_assignment(TaskClassByte{type_of<BuildTask>()}, entity_id(thread), task_id(seq));
    }
}

TEST(ConcurrentSends, EveryThreadsEventsArriveCompleteAndInItsOrder) {
    test_support::reset_test_world();
    test_support::InProcessServer server;
    ASSERT_TRUE(server.ok());
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);
    add_chunk_subscription(1, kWorkshopChunk);

    // The main thread waits while the groups step: nothing services the host meanwhile.
    SenderData data[kThreads];
    Thread threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        data[i].thread = u64(i);
        ASSERT_TRUE(thread_start(threads[i], "sender", send_from_a_group_thread, &data[i], 1 << 16));
    }
    for (Thread& thread : threads) thread_join(thread);

    u64 next_craft[kThreads] = {};
    u64 next_assignment[kThreads] = {};
    u64 received = 0;
    while (received < 2 * kThreads * kEventsPerThread) {
        std::optional<test_support::ClientPacket> packet = client->next(10s);
        ASSERT_TRUE(packet) << received;
        if (packet->is_event(u16(RPC_SERVER_ID::CRAFT_FINISH))) {
            u64 id = test_support::read_le<u64>(packet->body, 0);
            u64 thread = id / 1000;
            ASSERT_LT(thread, u64(kThreads));
            EXPECT_EQ(id % 1000, next_craft[thread]++) << "thread " << thread;
        } else if (packet->is_event(u16(RPC_SERVER_ID::TASK_ASSIGNMENT))) {
            ASSERT_EQ(packet->body.size(), 17u);
            u64 thread = test_support::read_le<u64>(packet->body, 1);
            ASSERT_LT(thread, u64(kThreads));
            EXPECT_EQ(test_support::read_le<u64>(packet->body, 9), next_assignment[thread]++) << "thread " << thread;
        } else {
            FAIL() << "unexpected packet of type " << int(packet->type);
        }
        ++received;
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(next_craft[i], kEventsPerThread);
        EXPECT_EQ(next_assignment[i], kEventsPerThread);
    }
    client.reset();
    test_support::reset_test_world();
}

}  // namespace
