// Byte layouts of the debug group statistics and the world clock snapshot.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/context.h"
#include "engine/temp_storage.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/server/debug_commands.h"
#include "game/server/rpc_events.h"

namespace {

struct TempStorage {
    TemporaryStorage storage;
    TemporaryStorage* saved = context.temporary_storage;
    TempStorage() { context.temporary_storage = &storage; }
    ~TempStorage() {
        context.temporary_storage = saved;
        temporary_storage_free(storage);
    }
};

template <class T>
T at(const Packet& packet, s64 offset) {
    T value;
    std::memcpy(&value, packet.data + offset, sizeof value);
    return value;
}

// Gives every group and every field a value of its own, so that two fields or two groups
// written in each other's place change the bytes; the tile map is zero again afterwards.
struct DistinctGroups {
    DistinctGroups() {
        for (s64 i = 0; i < 8; ++i) {
            ChunkGroup& group = tilemap.groups[i];
            group.id = u64(1 + i);
            group.chunks.assign(size_t(11 + i), chunk_key(0, 0));
            group.entities.count = 21 + i;
            group.item_pool.stacks.resize(size_t(31 + i));
        }
    }
    ~DistinctGroups() { reset_tilemap_record(); }
};

TEST(DebugPackets, GroupStatsListAllEightGroups) {
    TempStorage temp;
    DistinctGroups groups;
    Packet packet;
    pack_debug_group_stats(packet);
    ASSERT_EQ(packet.count, 9 + 8 * 32);
    EXPECT_EQ(packet.data[0], 6);
    EXPECT_EQ(at<s64>(packet, 1), 8);
    for (s64 i = 0; i < 8; ++i) {
        const ChunkGroup& group = tilemap.groups[i];
        s64 base = 9 + i * 32;
        EXPECT_EQ(at<u64>(packet, base), u64(group.id));
        EXPECT_EQ(at<s64>(packet, base + 8), s64(group.chunks.size()));
        EXPECT_EQ(at<s64>(packet, base + 16), group.entities.count);
        EXPECT_EQ(at<s64>(packet, base + 24), s64(group.item_pool.stacks.size()));
    }
}

TEST(DebugPackets, WorldClockSnapshotRepeatsTheCallId) {
    TempStorage temp;
    Context copy = context;
    copy.network_rpc_call_id = 0x1122334455667788ULL;
    ContextScope scope(copy);
    Packet packet = pack_rpc_world_clock_snapshot(1234.5, 2.0);
    ASSERT_EQ(packet.count, 1 + 2 + 8 + 8 + 8);
    EXPECT_EQ(packet.data[0], 10);
    EXPECT_EQ(at<u16>(packet, 1), 17);
    EXPECT_EQ(at<u64>(packet, 3), 0x1122334455667788ULL);
    EXPECT_EQ(at<f64>(packet, 11), 1234.5);
    EXPECT_EQ(at<f64>(packet, 19), 2.0);
}

}  // namespace
