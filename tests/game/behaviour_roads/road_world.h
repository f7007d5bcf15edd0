// The behaviour world with the real server side in the test's process: the server's outbox, so
// that what the world sends reaches the real senders, and a logged-in client (player 3, who owns
// nothing) that reads the packets as a client receives them. Player 1's units take their work as
// the game gives it: a creator queues the task and notifies, seeking assigns it, and the group
// step starts and ticks it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/packet_codec.h"
#include "game/block/block_lookup.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/outbox.h"
#include "game/server/server.h"
#include "tests/game/behaviour/behaviour_world.h"
#include "tests/support/in_process_server.h"
#include "tests/support/protocol_client.h"

namespace behaviour_tests {

using test_support::ClientPacket;

inline constexpr u16 TASK_ASSIGNMENT_EVENT = 13;
inline constexpr u16 CRAFT_FINISH_EVENT = 5;
// The watching client's player.
inline constexpr player_id WATCHER = 3;

class RoadWorld : public BehaviourWorld {
protected:
    void SetUp() override {
        BehaviourWorld::SetUp();
        install_server_outbox();
        ASSERT_TRUE(server.ok());
        watcher = server.logged_in_client(u64(WATCHER));
        ASSERT_NE(watcher, nullptr);
        manager = get_player(1)->task_manager;
    }
    void TearDown() override {
        install_world_outbox(world_outbox_defaults());
        BehaviourWorld::TearDown();
        watcher.reset();
    }

    // Every packet the watcher has been sent, once the server has gone quiet.
    std::vector<ClientPacket> received() { return watcher->drain(std::chrono::milliseconds(150)); }
    static std::vector<ClientPacket> events(const std::vector<ClientPacket>& packets, u16 id) {
        std::vector<ClientPacket> out;
        for (const ClientPacket& packet : packets)
            if (packet.is_event(id)) out.push_back(packet);
        return out;
    }
    static std::vector<ClientPacket> replications(const std::vector<ClientPacket>& packets, REPLICATION_TYPE kind,
                                                  OBJECT_TYPE object) {
        std::vector<ClientPacket> out;
        for (const ClientPacket& packet : packets)
            if (packet.is_replication(kind, u8(object))) out.push_back(packet);
        return out;
    }
    // A TASK_ASSIGNMENT as it travels: the RPC_EVENT byte, the event id, the call id, the task's
    // class byte, the unit and the task.
    static void expect_task_assignment(const ClientPacket& packet, Type kind, entity_id unit, task_id task) {
        const test_support::Bytes& bytes = packet.bytes;
        ASSERT_EQ(bytes.size(), 28u);
        EXPECT_EQ(bytes[0], 10);
        EXPECT_EQ(test_support::read_le<u16>(bytes, 1), TASK_ASSIGNMENT_EVENT);
        EXPECT_EQ(test_support::read_le<u64>(bytes, 3), 0u);
        EXPECT_EQ(bytes[11], family_type_to_index(ClassFamily::TASK, kind));
        EXPECT_EQ(test_support::read_le<u64>(bytes, 12), u64(unit));
        EXPECT_EQ(test_support::read_le<u64>(bytes, 20), u64(task));
    }

    // Steps the group until `done` holds, at most `limit` steps; the number taken (limit + 1 when
    // it never held).
    template <class Done>
    static s64 step_until(ChunkGroup& group, Done done, s64 limit) {
        for (s64 n = 1; n <= limit; ++n) {
            update_chunk_group(group, STEP);
            if (done()) return n;
        }
        return limit + 1;
    }
    // The unit moved to the tile's centre, at rest, as it would stand after a walk.
    static void stand(Brimlet* unit, world_tile tile) {
        unit->p = tile_centre(tile);
        unit->target_p = unit->p;
        unit->v = vec2{0, 0};
        unit->a = vec2{0, 0};
        unit->path.clear();
    }
    static world_tile tile_of(const Brimlet* unit) { return world_to_tile(unit->p, 0); }

    // The live world stacks of the kind lying on the tile.
    static std::vector<ItemStack> stacks_at(world_tile tile, Type kind) {
        std::vector<ItemStack> out;
        for (const ItemStack& stack : world_stacks_at(tile))
            if (stack.item_type == kind) out.push_back(stack);
        return out;
    }
    template <class K>
    static K* placed(const BlockSpawnResult& spawned) {
        EXPECT_TRUE(spawned.ok);
        return static_cast<K*>(get_block_from_chunk_raw(spawned.pos, spawned.id));
    }
    static void clear_building(Block& block) { block.state = BLOCK_STATE(u8(block.state) & ~u8(BLOCK_STATE::BUILDING)); }

    test_support::InProcessServer server;
    std::unique_ptr<test_support::ProtocolClient> watcher;
};

}  // namespace behaviour_tests
