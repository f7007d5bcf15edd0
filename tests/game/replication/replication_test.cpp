// Replication records, their routing and chunk snapshots, in process: a real client host on
// loopback, protocol clients bound to players, and hand-built READY chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/context.h"
#include "game/block/wall.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/stockpile.h"
#include "game/task.h"
#include "game/server/chunk_snapshots.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/replication.h"
#include "game/rpc_table.h"
#include "game/server/server.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"
#include "tests/game/replication/replication_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::InProcessServer;
using test_support::ProtocolClient;

// Calls the replication senders directly, or triggers them through a client RPC, and compares the
// packets that loopback clients get by type, object, size, order and leading bytes. A test logs
// clients in, places objects in the fixture's chunk, sends, and then drains each client with
// received(), so a drain covers just what was sent since the previous one. Subscriptions decide
// who is reached when no peer is named. The snapshot tests also check the two global queues,
// pending_chunk_snapshots and pending_chunk_ready_acks, which a request passes through in that
// order and which must both end up empty.
constexpr u16 CHUNK_READY_EVENT = u16(RPC_SERVER_ID::CHUNK_READY);

class Replication : public replication_test::ReplicationWorld {
protected:
    // Adding to the chunk's storage and registering the id with the chunk are two separate steps.
    // The tests need both, because they announce walls by id alone but expect snapshots to find
    // them through the chunk.
    void add_wall(Chunk& into, block_id id, world_tile tile, BLOCK_STATE state = {}) {
        Wall wall;
        wall.id = id;
        wall.pos = tile;
        wall.state = state;
        (void)block_storage_add(into.blocks, wall);
        register_block_in_chunk(id, &into);
    }

};

// Client 2 has no subscription, so whatever reaches it was sent to everybody. Both stacks go
// through the same init and destroy calls, and only the way they are held differs.
TEST_F(Replication, ACarriedStackReachesEveryClientAndAGroundStackOnlyTheSubscribersOfItsChunk) {
    auto subscriber = server.logged_in_client(1);
    auto elsewhere = server.logged_in_client(2);
    ASSERT_TRUE(subscriber && elsewhere);
    add_chunk_subscription(1, chunk->key);
    add_brimlet(7, world_pos(100, 100));
    item_id carried = carried_log(7, world_tile(3, 3));
    // Tile (5, 6) lies within tiles 0..31 of chunk (0, 0), the chunk that client 1 subscribed to.
    item_id ground = ground_log(world_tile(5, 6));

    struct Case {
        item_id stack;
        bool reaches_elsewhere;
    };
    for (Case c : {Case{carried, true}, Case{ground, false}}) {
        EXPECT_TRUE(send_replication_init_item_by_id(c.stack, nullptr));
        {
            // The destroy sender gets a pointer straight into the item pool, so the lookup and the
            // send share one lock on the pools.
            std::lock_guard lock(item_pools_mutex);
            send_replication_destroy_item(get_item(c.stack));
        }
        for (ProtocolClient* client : {subscriber.get(), elsewhere.get()}) {
            bool expected = client == subscriber.get() || c.reaches_elsewhere;
            std::vector<ClientPacket> got = received(*client);
            // Two packets are the announcement and the removal. The client without a subscription
            // must get neither of them for the ground stack.
            ASSERT_EQ(got.size(), expected ? 2u : 0u) << "stack " << u64(c.stack);
            if (!expected) continue;
            EXPECT_TRUE(got[0].is_replication(REPLICATION_TYPE::UPSERT, u8(OBJECT_TYPE::ITEM)));
            EXPECT_EQ(got[0].bytes.size(), 72u);
            // Three header bytes, of which 3 means destroy and the last 4 means item, then the id
            // as eight little-endian bytes: 11 in all. Writing the id as one byte and seven zeros
            // holds only while test ids stay below 256.
            EXPECT_EQ(got[1].bytes, (Bytes{4, 3, 4, u8(u64(c.stack)), 0, 0, 0, 0, 0, 0, 0}));
        }
    }

    // A stack that no pool knows: its removal goes to everybody; its announcement nowhere.
    EXPECT_FALSE(send_replication_init_item_by_id(item_id(999), nullptr));
    EXPECT_FALSE(send_replication_init_item_by_id(item_id(0), nullptr));
    send_replication_destroy_item_by_id(item_id(999));
    // One packet per client proves both halves: the removal of 999 arrived, and the two refused
    // announcements sent nothing.
    EXPECT_EQ(received(*elsewhere).size(), 1u);
    EXPECT_EQ(received(*subscriber).size(), 1u);
}

// Pins the size and first bytes of each record, since a client reads them by position. A changed
// member order or width fails here.
TEST_F(Replication, RecordBodiesHaveTheirFixedShapes) {
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);
    // With a single client logged in, the last peer is that client. The item case uses it to send
    // to one named peer rather than by routing.
    ENetPeer* peer = server.peers().back();
    add_brimlet(7, world_pos(100, 100));
    item_id carried = carried_log(7, world_tile(3, 3));

    Stockpile stockpile = init_stockpile(1, world_tile(2, 3), world_tile(6, 5));
    struct Case {
        const char* what;
        std::function<void()> send;
        size_t size;
        // Only this many leading bytes are compared; the rest of the record is covered by its size
        // alone.
        Bytes opening;
    };
    // In the first case the header 4, 3, 9 is followed by the task type 7, eight zero bytes for no
    // assignee, and the id 0x0102, whose low byte comes first as 2, 1. That makes 3 + 1 + 8 + 8 =
    // 20 bytes.
    const Case cases[] = {
        {"DESTROY/TASK unassigned", [] { send_replication_destroy_task(0, type_of<GatherTask>(), 0x0102); }, 20,
         Bytes{4, 3, 9, 7, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1}},
        {"DESTROY/TASK assigned", [] { send_replication_destroy_task(9, type_of<MineOreTask>(), 5); }, 20,
         Bytes{4, 3, 9, 14, 9, 0, 0, 0, 0, 0, 0, 0, 5}},
        {"UPSERT/ITEM", [&] { EXPECT_TRUE(send_replication_init_item_by_id(carried, peer)); }, 72, Bytes{4, 1, 4}},
        {"UPSERT/STOCKPILE", [&] { EXPECT_TRUE(send_replication_init_stockpile(stockpile, nullptr)); }, 67,
         Bytes{4, 1, 8, u8(u64(stockpile.id))}},
        {"DESTROY/STOCKPILE", [] { send_replication_destroy_stockpile(3); }, 11, Bytes{4, 3, 8, 3}},
        {"DESTROY/ENTITY", [] {
             // An entity's removal is routed by its chunk, so the client subscribes just for this
             // send. Dropping the subscription again keeps the table's cases independent of each
             // other.
             add_chunk_subscription(1, chunk_key(0, 0));
             send_replication_destroy_entity(*get_entity(7));
             remove_chunk_subscription(1, chunk_key(0, 0));
         },
         12, Bytes{4, 3, 3, 2, 7}},
    };
    for (const Case& c : cases) {
        c.send();
        std::vector<ClientPacket> got = received(*client);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].bytes.size(), c.size) << c.what;
        // The min keeps the range inside a packet that is too short. The comparison then fails
        // with the case's name instead of reading past the end.
        Bytes opening(got[0].bytes.begin(), got[0].bytes.begin() + std::min(got[0].bytes.size(), c.opening.size()));
        EXPECT_EQ(opening, c.opening) << c.what;
    }
}

// The tasks of the walk tests, looked up by id.
std::map<u64, GatherTask>& test_tasks() {
    // The map outlives a single test, so a test that uses it clears it first.
    static std::map<u64, GatherTask> tasks;
    return tasks;
}
// Passed to the sender as its lookup. A null result stands for a child that does not exist, and
// the returned pointer stays valid while more tasks are inserted, because map nodes do not move.
const Task* find_test_task(task_id id) {
    auto it = test_tasks().find(u64(id));
    return it == test_tasks().end() ? nullptr : &it->second;
}
void put_test_task(u64 id, std::vector<task_id> children) {
    GatherTask task;
    task.id = id;
    task.children = std::move(children);
    test_tasks()[id] = task;
}
// The task ids of the UPSERT/TASK packets in arrival order (kind byte, object byte, task byte,
// then the id).
std::vector<u64> sent_task_ids(const std::vector<ClientPacket>& packets) {
    std::vector<u64> ids;
    for (const ClientPacket& packet : packets) {
        EXPECT_TRUE(packet.is_replication(REPLICATION_TYPE::UPSERT, u8(OBJECT_TYPE::TASK)));
        EXPECT_EQ(packet.body.at(0), u8(TASK_TYPE::GATHERTASK));
        // The id starts at offset 3 of the body and takes eight bytes, little-endian.
        ids.push_back(test_support::read_le<u64>(packet.body, 3));
    }
    return ids;
}

// Post-order means that a client already holds the children when their parent arrives. The same
// walk has to end when the child lists form a loop.
TEST_F(Replication, ATaskTreeArrivesInPostOrderAndACycleStopsAtTheDepthGuard) {
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);

    // Root 1 with children 2 (whose child is 3), a missing 99 and 4.
    test_tasks().clear();
    put_test_task(1, {2, 99, 4});
    put_test_task(2, {3});
    put_test_task(3, {});
    put_test_task(4, {});
    send_replication_init_task_with_children(test_tasks()[1], find_test_task);
    // From root 1 the walk goes down to 2 and its child 3, sends 3 and then 2, skips 99, sends 4,
    // and sends the root last. The missing child costs neither its siblings nor an error line.
    EXPECT_EQ(sent_task_ids(received(*client)), (std::vector<u64>{3, 2, 4, 1}));
    EXPECT_TRUE(log.errors().empty());

    // The world's form looks tasks up in the players' storages, which hold none yet: the root alone.
    send_replication_init_task_with_children(static_cast<const Task*>(&test_tasks()[1]));
    EXPECT_EQ(sent_task_ids(received(*client)), (std::vector<u64>{1}));

    // 5 and 6 list each other: 64 levels are sent, the 65th is dropped with one line.
    put_test_task(5, {6});
    put_test_task(6, {5});
    send_replication_init_task_with_children(test_tasks()[5], find_test_task);
    std::vector<u64> ids = sent_task_ids(received(*client));
    ASSERT_EQ(ids.size(), size_t(TASK_TREE_DEPTH_LIMIT));
    // Levels alternate 5, 6, 5 and so on, so level 64 is task 6. Being the deepest it is sent
    // first, and the root 5 last.
    EXPECT_EQ(ids.front(), 6u);
    EXPECT_EQ(ids.back(), 5u);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"Task tree of task 5 is deeper than 64; its subtree was not sent."}));
}

TEST_F(Replication, BlockAnnouncementsAreSentAlsoFromWaterAndLookupsFindOnlyLiveBlocks) {
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);
    add_chunk_subscription(1, chunk->key);
    add_wall(*chunk, 10, world_tile(1, 1));
    add_wall(*chunk, 11, world_tile(2, 1), BLOCK_STATE::DESTROYED);
    // Tiles are stored row by row, x + 32 * y, so this is tile (1, 1), right under wall 10.
    chunk->tiles[1 + 32 * 1] = TILE_TYPE::WATER;

    EXPECT_TRUE(send_replication_init_block_by_id(10, nullptr));
    EXPECT_FALSE(send_replication_init_block_by_id(11, nullptr));
    EXPECT_FALSE(send_replication_init_block_by_id(0, nullptr));
    EXPECT_FALSE(send_replication_init_block_by_id(12, nullptr));
    std::vector<ClientPacket> got = received(*client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 87u);
    EXPECT_EQ(Bytes(got[0].bytes.begin(), got[0].bytes.begin() + 4), (Bytes{4, 1, 1, 6}));
    // The water tile only causes an error line; the packet counted above was sent all the same.
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"Sending a block on a water tile."}));

    // The entity sender reports whether anybody received it; the block sender always true.
    Brimlet& unit = add_brimlet(7, world_pos(2000, 2000));  // chunk (1, 1): nobody subscribes
    EXPECT_FALSE(send_replication_init_entity(unit, nullptr));
    EXPECT_FALSE(send_replication_init_entity_by_id(8, nullptr));
    // add_brimlet() returns the stored record, so writing its position here moves the unit into
    // the subscribed chunk, and the next send is routed by the new place.
    unit.p = world_pos(10, 10);
    EXPECT_TRUE(send_replication_init_entity_by_id(7, nullptr));
    EXPECT_EQ(received(*client).size(), 1u);
}

// What a client receives for one snapshot, in order.
struct Received {
    std::string what;
    size_t size;
};
// Turns packets into short labels: "1/4" is an upsert of an item, and "EVENT/4/42" is event 4
// answering call 42. The size stands beside the label, so one comparison checks kind, order and
// length.
std::vector<Received> describe(const std::vector<ClientPacket>& packets) {
    std::vector<Received> out;
    for (const ClientPacket& packet : packets) {
        std::string what = packet.type == PACKET_TYPE::RPC_EVENT
                               ? "EVENT/" + std::to_string(packet.event_id) + "/" + std::to_string(packet.call_id)
                               : std::to_string(packet.replication) + "/" + std::to_string(packet.object_type);
        out.push_back({what, packet.bytes.size()});
    }
    return out;
}
bool operator==(const Received& a, const Received& b) { return a.what == b.what && a.size == b.size; }
// GoogleTest finds this by argument lookup and prints a failed element as, for example, 1/1:87.
void PrintTo(const Received& r, std::ostream* os) { *os << r.what << ":" << r.size; }

TEST_F(Replication, ASubscriptionToAReadyChunkGetsItsEntitiesStacksAndBlocksThenChunkReadyWithTheCallId) {
    Player* player = nullptr;
    auto client = server.logged_in_client(1, &player);
    ASSERT_TRUE(client);
    Brimlet& unit = add_brimlet(7, world_pos(100, 100));
    (void)carried_log(7, world_tile(3, 3));
    (void)ground_log(world_tile(5, 6));
    // Fills rows 10 and 11 and puts the last wall, i = 64, on tile (0, 12). 65 is one more than
    // fits in a single block message.
    for (s64 i = 0; i < 65; ++i) add_wall(*chunk, 100 + i, world_tile(i % 32, 10 + i / 32));
    // Were this destroyed wall included, the second block message would hold two blocks and be
    // longer than 87 bytes.
    add_wall(*chunk, 400, world_tile(20, 20), BLOCK_STATE::DESTROYED);
    // Not part of the snapshot: a destroyed unit here, a cow and a ground stack in the group's next chunk.
    Chunk* next = test_support::add_test_chunk(chunk_key(1, 0), group);
    ASSERT_TRUE(next);
    Brimlet gone;
    gone.id = 8;
    gone.p = world_pos(50, 50);
    gone.lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
    ASSERT_TRUE(attach_entity_to_group(group, gone).ok);
    Cow cow;
    cow.id = 9;
    cow.p = world_pos(1100, 100);
    ASSERT_TRUE(attach_entity_to_group(group, cow).ok);
    (void)ground_log(world_tile(40, 6));

    // One unit, two stacks, then the blocks in two messages: 3 + 64 * 84 = 5379 bytes and 3 + 84 =
    // 87 bytes. The ready event closes the list and carries the call id of the request.
    const std::vector<Received> expected = {
        {"1/3", 102}, {"1/4", 72}, {"1/4", 72}, {"1/1", 5379}, {"1/1", 87}, {"EVENT/4/42", 43},
    };
    // The second round repeats the subscription and must get the full snapshot again, not just
    // what changed.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client->rpc(u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK), 42, chunk->key));
        std::vector<ClientPacket> got = received(*client);
        EXPECT_EQ(describe(got), expected) << "round " << round;
        ASSERT_EQ(got.size(), expected.size());
        const Bytes& ready = got.back().body;
        // The ready body opens with the chunk key, x and then y, eight bytes each.
        EXPECT_EQ(test_support::read_le<s64>(ready, 0), 0);
        EXPECT_EQ(test_support::read_le<s64>(ready, 8), 0);
        EXPECT_EQ(test_support::read_le<u64>(ready, 16), 1u);  // the group
        EXPECT_EQ(test_support::read_le<u64>(ready, 24), 0u);  // no owner
        EXPECT_EQ(test_support::read_le<u64>(got[0].body, 3), u64(unit.id));
    }
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(pending_chunk_ready_acks.empty());
    EXPECT_EQ(log.count_starting("chunk.timeline server_snapshot_sent key={0, 0} player=1 "), 2);
    EXPECT_EQ(log.count_starting("chunk.timeline server_ready_sent key={0, 0} player=1 "), 2);
}

TEST_F(Replication, FiveRequestsAreServedTwoTwoAndOneEachWithItsChunkReadyInTheSamePass) {
    auto client = server.logged_in_client(1);
    ASSERT_TRUE(client);
    {
        // The call id is read from the context when a request is queued. The flushes below run
        // after this scope has ended, yet the events still carry 7, so each queue entry has to
        // keep its own copy.
        Context request = context;
        request.network_rpc_call_id = 7;
        ContextScope scope(request);
        // The chunks are empty, so each request yields its ready event and no other packet.
        for (s64 x = 0; x < 5; ++x) queue_chunk_snapshot(*test_support::add_test_chunk(chunk_key(x, 5), group), 1);
    }
    struct Pass {
        size_t served;
        size_t left;
    };
    for (Pass pass : {Pass{2, 3}, Pass{2, 1}, Pass{1, 0}}) {
        // Snapshots go first and leave one ack per served chunk; the ack flush then sends those.
        // Its list is empty before the next pass starts, so a ready event never waits for a later
        // one.
        flush_pending_chunk_snapshots();
        EXPECT_EQ(pending_chunk_snapshots.size(), pass.left);
        EXPECT_EQ(pending_chunk_ready_acks.size(), pass.served);
        flush_pending_init_acks();
        EXPECT_TRUE(pending_chunk_ready_acks.empty());
    }
    std::vector<ClientPacket> got = received(*client);
    ASSERT_EQ(got.size(), 5u);
    for (s64 x = 0; x < 5; ++x) {
        EXPECT_TRUE(got[size_t(x)].is_event(CHUNK_READY_EVENT));
        EXPECT_EQ(got[size_t(x)].call_id, 7u);
        EXPECT_EQ(test_support::read_le<s64>(got[size_t(x)].body, 0), x);
    }
    EXPECT_EQ(log.count_starting("chunk.timeline server_snapshot_queued key={4, 5} player=1 frame="), 1);
    EXPECT_EQ(log.count_starting("chunk.timeline server_snapshot_sent key={4, 5} player=1 "), 1);
}

TEST_F(Replication, ChunkReadyNamesTheOwnerAndGroupOfAResidentChunkAndZerosForAGoneOne) {
    Player* player = nullptr;
    auto client = server.logged_in_client(1, &player);
    ASSERT_TRUE(client);
    Player owner;
    owner.id = 5;
    owner.colour = vec3(1, 0.5f, 0);
    put_player(owner);
    Chunk* owned = test_support::add_test_chunk(chunk_key(3, 3), group);
    owned->owner_id = 5;
    Chunk* gone = test_support::add_test_chunk(chunk_key(4, 4), group);
    // Tile 130 / 32 = 4, so the wall stands in chunk (4, 4). It would show up as a block packet if
    // anything of the removed chunk were still sent.
    add_wall(*gone, 10, world_tile(130, 130));
    queue_chunk_snapshot(*owned, 1);
    queue_chunk_snapshot(*gone, 1);
    // Removed after queueing, so the request has to cope with a key that no longer resolves. It is
    // still answered, which keeps the client from waiting.
    ASSERT_TRUE(remove_chunk(chunk_key(4, 4)));

    std::vector<ClientPacket> got = received(*client);
    ASSERT_EQ(got.size(), 2u);
    // Each row is key x, key y, group and owner, in the order of the body's 8-byte fields.
    u64 expected[2][4] = {{3, 3, 1, 5}, {4, 4, 0, 0}};
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(got[i].is_event(CHUNK_READY_EVENT));
        // These requests were queued outside any RPC, hence call id 0.
        EXPECT_EQ(got[i].call_id, 0u);
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(test_support::read_le<u64>(got[i].body, 8 * k), expected[i][k]) << i << " " << k;
    }
    EXPECT_EQ(log.count("Sending chunk ready owner key={3, 3} owner_id=5 owner_colour={1, 0.5, 0} group_id=1"), 1);
}

TEST_F(Replication, ARequestWhosePlayerLeftSendsNothingAndLeavesNoEntry) {
    Player* player = nullptr;
    auto client = server.logged_in_client(1, &player);
    auto other = server.logged_in_client(2);
    ASSERT_TRUE(client && other);
    add_wall(*chunk, 10, world_tile(1, 1));
    queue_chunk_snapshot(*chunk, 1);
    queue_chunk_snapshot(*chunk, 3);  // never was a player
    // Takes the player out of the game while the client's connection stays open, so a packet sent
    // by mistake would still arrive and be noticed.
    player->peer = nullptr;
    player->logged_in = false;

    server.pump();
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(pending_chunk_ready_acks.empty());
    EXPECT_TRUE(received(*client).empty());
    EXPECT_TRUE(received(*other).empty());
    EXPECT_EQ(log.count_starting("chunk.timeline server_snapshot_sent"), 0);
}

}  // namespace
