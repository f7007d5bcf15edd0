// The fixture of the replication tests: the server's outbox, an in-process client host, one
// active group with the READY chunk (0, 0) (tiles 0..31, 0..31), and the objects the tests place
// in it: worker units, carried and ground stacks of logs.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/item/item_owner.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/server/server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace replication_test {

using namespace std::chrono_literals;

class ReplicationWorld : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        install_server_outbox();
        ASSERT_TRUE(server.ok());
        group = &test_support::activate_group(1);
        chunk = test_support::add_test_chunk(chunk_key(0, 0), group);
    }
    void TearDown() override {
        test_support::reset_test_world();
        install_world_outbox(world_outbox_defaults());
    }

    Brimlet& add_brimlet(entity_id id, world_pos p) {
        Brimlet record;
        record.id = id;
        record.p = p;
        EXPECT_TRUE(attach_entity_to_group(group, record).ok);
        return *static_cast<Brimlet*>(get_entity(id));
    }
    item_id carried_log(entity_id carrier, world_tile tile) {
        ItemSpawnResult made =
            attach_item_to_owner(make_entity_owner(u64(carrier)), create_item_stack(type_of<Log>(), 3, 0, 0), tile, false);
        EXPECT_TRUE(made.ok);
        return made.id;
    }
    item_id ground_log(world_tile tile) {
        ItemSpawnResult made = attach_item_to_group(group, create_item_stack(type_of<Log>(), 4, 0, 0), tile, false);
        EXPECT_TRUE(made.ok);
        return made.id;
    }
    // Every packet until the server has gone quiet.
    static std::vector<test_support::ClientPacket> received(test_support::ProtocolClient& client) {
        return client.drain(150ms);
    }

    test_support::LogCapture log;
    test_support::InProcessServer server;
    ChunkGroup* group = nullptr;
    Chunk* chunk = nullptr;
};

}  // namespace replication_test
