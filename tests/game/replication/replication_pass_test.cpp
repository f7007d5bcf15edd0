// The replication pass, its entity batches and the login streams, in process: a real client host
// on loopback, protocol clients bound to players, hand-built READY chunks.
#include <gtest/gtest.h>

#include <cstring>

#include "game/block/wall.h"
#include "game/chunk.h"
#include "game/entity/brimlet.h"
#include "game/generated_ids.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/task.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/init_streams.h"
#include "game/server/replication_pass.h"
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

// Drives the replication pass one step at a time and checks the exact packets that two connected
// clients receive. A test sets chunk subscriptions, marks objects dirty, calls pass() and then
// drains both clients, looking at packet sizes, ids, order and the flags left behind. Tests that
// need a quiet start call settle() first, so that packets caused by creating the objects do not
// mix with the ones under test. Tasks and login streams are sent by direct calls instead of a
// pass, followed by a pump of the host.
constexpr const char* STATS_PREFIX = "entity.replication batches ";
// Size of one brimlet in a batch, kind byte included. The expected packet sizes follow from it
// with 3 bytes in front: 99 + 3 = 102 for one, 2 * 99 + 3 = 201 for two.
constexpr size_t BRIMLET_ENTRY_BYTES = 99;

// Whole packet sizes in arrival order, counting the bytes in front of the body as well.
std::vector<size_t> sizes(const std::vector<ClientPacket>& packets) {
    std::vector<size_t> out;
    for (const ClientPacket& packet : packets) out.push_back(packet.bytes.size());
    return out;
}

// The entity ids of an UPDATE/ENTITY batch, entry by entry (kind byte, then the record, whose id
// follows its object byte and kind byte).
std::vector<u64> batch_brimlet_ids(const ClientPacket& packet) {
    std::vector<u64> ids;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_TRUE(packet.is_replication(REPLICATION_TYPE::UPDATE, u8(OBJECT_TYPE::ENTITY)));
    // Reads whole entries only, so a short tail is never read past its end; the remainder check
    // after the loop reports it.
    for (size_t at = 0; at + BRIMLET_ENTRY_BYTES <= packet.body.size(); at += BRIMLET_ENTRY_BYTES) {
        EXPECT_EQ(packet.body[at], u8(ENTITY_TYPE::BRIMLET));
        ids.push_back(test_support::read_le<u64>(packet.body, at + 3));
    }
    EXPECT_EQ(packet.body.size() % BRIMLET_ENTRY_BYTES, 0u);
    return ids;
}

// Adds two logged-in clients, players 1 and 2, and a second chunk to the replication world.
// Neither client's view is fixed here: each test subscribes the players it needs by id.
class ReplicationPass : public replication_test::ReplicationWorld {
protected:
    void SetUp() override {
        ReplicationWorld::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the lines below would run on a half-built world.
        if (HasFatalFailure()) return;
        east = test_support::add_test_chunk(chunk_key(1, 0), group);  // tiles (32..63, 0..31)
        a = server.logged_in_client(1, &player_a);
        b = server.logged_in_client(2, &player_b);
        ASSERT_TRUE(a && b);
    }

    // Stores the wall in the fixture's chunk and registers its id there. The reference returned is
    // to the stored wall, not to the local one, so flags set through it are the ones the pass
    // sees.
    Wall& add_wall(block_id id, world_tile tile, player_id owner) {
        Wall wall;
        wall.id = id;
        wall.pos = tile;
        wall.owner_id = owner;
        Wall* stored = block_storage_add(chunk->blocks, wall);
        register_block_in_chunk(id, chunk);
        return *stored;
    }
    // Runs one pass and pumps the host, then what each client received until it went quiet.
    void pass() {
        send_replication_update();
        // The pass queues packets on the host; the pump comes after it so that they are on their
        // way before a test reads them.
        server.pump();
    }
    // A pass that leaves every flag clear, with what it sent thrown away.
    void settle() {
        pass();
        (void)received(*a);
        (void)received(*b);
        // Later checks count log lines and compare whole warning lists, so lines from the set-up
        // must not remain.
        log.clear();
    }

    Chunk* east = nullptr;
    // The fixture owns the clients; the player pointers below are only borrowed from the server's
    // side and are filled in at login.
    std::unique_ptr<ProtocolClient> a;
    std::unique_ptr<ProtocolClient> b;
    Player* player_a = nullptr;
    Player* player_b = nullptr;
};

TEST_F(ReplicationPass, ChangedEntitiesTravelInPerPlayerBatchesOfAtMost1200Bytes) {
    struct Case {
        const char* what;
        std::vector<world_pos> brimlets;  // ids 100, 101, ... in this order, all dirty
        std::vector<chunk_key> a_chunks, b_chunks;
        bool b_logged_in;
        std::vector<size_t> a_sizes, b_sizes;
        const char* stats;  // empty: no statistics line
    };
    // Thirteen entries would make 3 + 13 * 99 = 1290 bytes, over the limit of 1200. Twelve fit in
    // 1191, so the last one travels alone in a packet of 102, and the total is 1293.
    std::vector<world_pos> thirteen(13, world_pos(100, 100));
    // In the statistics, fanout counts logged-in receivers for each entity. In the third case b
    // subscribes to one of the two chunks but is logged out, so fanout is 2 and not 3. When nobody
    // receives anything, no line is logged at all.
    const Case cases[] = {
        {"thirteen in one chunk, one subscriber", thirteen, {chunk_key(0, 0)}, {}, true, {1191, 102}, {},
         "entities=13 records=13 packets=2 bytes=1293 max_packet_bytes=1191 fanout=13 size_flushes=1 oversized=0"},
        {"one entity, two subscribers", {world_pos(100, 100)}, {chunk_key(0, 0)}, {chunk_key(0, 0)}, true, {102},
         {102}, "entities=1 records=2 packets=2 bytes=204 max_packet_bytes=102 fanout=2 size_flushes=0 oversized=0"},
        {"two chunks in one batch; a logged-out subscriber gets none",
         {world_pos(100, 100), world_pos(1100, 100)}, {chunk_key(0, 0), chunk_key(1, 0)}, {chunk_key(0, 0)}, false,
         {201}, {}, "entities=2 records=2 packets=1 bytes=201 max_packet_bytes=201 fanout=2 size_flushes=0 oversized=0"},
        {"a chunk nobody subscribes to", {world_pos(1100, 100)}, {chunk_key(0, 0)}, {}, true, {}, {}, ""},
    };
    // Runs on through all the cases, because the loop does not remove earlier brimlets. Those are
    // clean by then and are not sent again.
    u64 next_id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_chunk_subscriptions();
        for (chunk_key key : c.a_chunks) add_chunk_subscription(1, key);
        for (chunk_key key : c.b_chunks) add_chunk_subscription(2, key);
        // Only the flag changes; the client stays connected, so b would still receive a packet
        // sent to it by mistake. The flag is set back at the end of the case.
        player_b->logged_in = c.b_logged_in;
        std::vector<u64> ids;
        for (world_pos p : c.brimlets) {
            ids.push_back(next_id);
            add_brimlet(next_id++, p).dirty = true;
        }

        pass();
        std::vector<ClientPacket> got_a = received(*a);
        std::vector<ClientPacket> got_b = received(*b);
        EXPECT_EQ(sizes(got_a), c.a_sizes);
        EXPECT_EQ(sizes(got_b), c.b_sizes);
        if (c.stats[0] == 0) {
            EXPECT_EQ(log.count_starting(STATS_PREFIX), 0);
        } else {
            EXPECT_EQ(log.find_starting(STATS_PREFIX), std::string(STATS_PREFIX) + c.stats);
        }
        // Every record of a's batches, in the order the entities were visited.
        std::vector<u64> sent;
        for (const ClientPacket& packet : got_a)
            for (u64 id : batch_brimlet_ids(packet)) sent.push_back(id);
        // With no packets expected, `sent` stays empty while `ids` does not, so the comparison is
        // made only when a should receive something.
        if (!c.a_sizes.empty()) {
            EXPECT_EQ(sent, ids);
        }
        // The flag is cleared even when the entity had no receiver, as in the last case; otherwise
        // it would be visited as changed again in the next pass.
        for (u64 id : ids) EXPECT_FALSE(get_entity(id)->dirty) << id;
        player_b->logged_in = true;
        log.clear();
    }
}

TEST_F(ReplicationPass, OnlyEntitiesWithARowAreMarkedForTheFrameFlushAndEveryOneIsCleared) {
    struct Case {
        const char* what;
        // A row belongs to an entity that has an owner or whose id carries GENERATED_ID_BIT. Id
        // 302 has neither and must stay unmarked.
        u64 id;
        u64 owner;
        bool marked;
    };
    const Case cases[] = {
        {"a player's unit", 300, 1, true},
        {"a generated animal of the world", GENERATED_ID_BIT | 301, 0, true},
        {"a world entity with a counter id", 302, 0, false},
    };
    for (const Case& c : cases) {
        Brimlet& entity = add_brimlet(c.id, world_pos(100, 100));
        entity.owner_id = c.owner;
        entity.dirty = true;
    }
    // Emptied after the entities are added, so that the list holds only what the pass itself puts
    // in.
    dirty_entity_ids.clear();
    pass();
    std::vector<entity_id> expected;
    for (const Case& c : cases) {
        Entity* entity = get_entity(c.id);
        EXPECT_EQ(entity->persist_dirty, c.marked) << c.what;
        EXPECT_FALSE(entity->dirty) << c.what;
        if (c.marked) expected.push_back(c.id);
    }
    // Checks order as well as content: 300 first, then the generated id, each once. The list and
    // the persist_dirty flags have to agree.
    EXPECT_EQ(dirty_entity_ids, expected);
}

TEST_F(ReplicationPass, AnIdlePassSendsAndLogsNothing) {
    add_chunk_subscription(1, chunk->key);
    add_brimlet(7, world_pos(100, 100));
    (void)carried_log(7, world_tile(3, 3));
    add_wall(50, world_tile(5, 5), 1);
    // Takes away whatever creating the entity, the stack and the wall left to send, so the next
    // pass has one of each kind and nothing changed.
    settle();

    pass();
    EXPECT_TRUE(received(*a).empty());
    EXPECT_TRUE(received(*b).empty());
    EXPECT_EQ(log.count_starting(STATS_PREFIX), 0);
}

TEST_F(ReplicationPass, AMovedCarrierGoesFirstThenItsStacksAtTheNewTileToEverybody) {
    add_chunk_subscription(1, chunk->key);
    Brimlet& carrier = add_brimlet(7, world_pos(100, 100));  // tile (3, 3)
    item_id first = carried_log(7, world_tile(3, 3));
    item_id second = carried_log(7, world_tile(3, 3));
    settle();

    // Dirty on the same tile: its record alone.
    carrier.dirty = true;
    pass();
    // 3 + 99 bytes: the brimlet alone. Its stacks stay quiet because the tile they lie on is still
    // (3, 3).
    EXPECT_EQ(sizes(received(*a)), (std::vector<size_t>{102}));
    EXPECT_TRUE(received(*b).empty());

    // A tile is 32 units wide here: 100 / 32 gives tile 3 and 200 / 32 gives tile 6.
    carrier.p = world_pos(200, 100);  // tile (6, 3)
    carrier.dirty = true;
    pass();
    std::vector<ClientPacket> got_a = received(*a);
    std::vector<ClientPacket> got_b = received(*b);
    ASSERT_EQ(got_a.size(), 3u);
    EXPECT_EQ(batch_brimlet_ids(got_a[0]), (std::vector<u64>{7}));
    // b has no subscription, so it gets the two stacks but not the carrier. The size check also
    // keeps size() - 2 below from wrapping round.
    ASSERT_EQ(got_b.size(), 2u);
    for (const std::vector<ClientPacket>* got : {&got_a, &got_b}) {
        std::vector<u64> stacks;
        // Takes the last two packets: indexes 1 and 2 for a, after the entity batch, and 0 and 1
        // for b.
        for (size_t i = got->size() - 2; i < got->size(); ++i) {
            EXPECT_TRUE((*got)[i].is_replication(REPLICATION_TYPE::UPDATE, u8(OBJECT_TYPE::ITEM)));
            EXPECT_EQ((*got)[i].bytes.size(), 72u);
            stacks.push_back(test_support::read_le<u64>((*got)[i].body, 1));
        }
        EXPECT_EQ(stacks, (std::vector<u64>{u64(first), u64(second)}));
    }
    for (item_id id : {first, second}) {
        // The stacks' stored position has to follow the carrier as well, not just the packets.
        ItemPosLookup at = get_item_pos(id);
        EXPECT_TRUE(at.found);
        EXPECT_EQ(at.pos, world_tile(6, 3));
        EXPECT_FALSE(get_item(id)->dirty);
    }

    // The move is used up by one pass; a repeat would send the same stacks again on every pass.
    pass();
    EXPECT_TRUE(received(*a).empty());
    EXPECT_TRUE(received(*b).empty());
}

TEST_F(ReplicationPass, DirtyBlocksGoOneEachToTheirChunkAndOnlyOwnedOnesAreMarkedForTheirRow) {
    add_chunk_subscription(1, chunk->key);
    Wall& world_wall = add_wall(50, world_tile(5, 5), 0);
    Wall& owned_wall = add_wall(51, world_tile(6, 5), 1);
    world_wall.dirty = owned_wall.dirty = true;

    pass();
    std::vector<ClientPacket> got = received(*a);
    // Two dirty walls in one chunk give two packets: blocks are not gathered into batches as
    // entities are.
    ASSERT_EQ(got.size(), 2u);
    for (const ClientPacket& packet : got) {
        EXPECT_TRUE(packet.is_replication(REPLICATION_TYPE::UPDATE, u8(OBJECT_TYPE::BLOCK)));
        EXPECT_EQ(packet.body.at(0), u8(BLOCK_TYPE::WALL));
    }
    // The id starts at byte 3 of the body, and the walls arrive in the order they were added.
    EXPECT_EQ(test_support::read_le<u64>(got[0].body, 3), 50u);
    EXPECT_EQ(test_support::read_le<u64>(got[1].body, 3), 51u);
    EXPECT_TRUE(received(*b).empty());
    EXPECT_FALSE(world_wall.dirty || owned_wall.dirty);
    // Owner 0 means the wall belongs to the world: it is sent and its dirty flag cleared, but it
    // is not marked for saving.
    EXPECT_FALSE(world_wall.persist_dirty);
    EXPECT_TRUE(owned_wall.persist_dirty);
}

TEST_F(ReplicationPass, DestroyedObjectsAreNeitherSentNorClearedAndBadStacksOnlyWarn) {
    add_chunk_subscription(1, chunk->key);
    add_chunk_subscription(2, chunk->key);
    Brimlet& carrier = add_brimlet(7, world_pos(100, 100));
    item_id carried = carried_log(7, world_tile(3, 3));
    Wall& wall = add_wall(50, world_tile(5, 5), 1);
    settle();

    // Destroyed only after settle(), so both clients already know the objects and silence below
    // comes from the state, not from a missing subscription.
    carrier.lifecycle_state |= ENTITY_STATE::DESTROYED;
    carrier.dirty = true;
    wall.state = wall.state | BLOCK_STATE::DESTROYED;
    wall.dirty = true;
    ItemStack* stack = get_item_raw(carried);
    stack->state = ITEM_STATE::DESTROYED_AND_RESERVED;
    stack->dirty = true;

    pass();
    EXPECT_TRUE(received(*a).empty());
    EXPECT_TRUE(received(*b).empty());
    // Still dirty, because the pass skips these objects instead of sending and clearing them.
    EXPECT_TRUE(carrier.dirty && wall.dirty && stack->dirty);
    EXPECT_FALSE(wall.persist_dirty);

    // A stack without a live slot is still written and cleared, after its warning.
    send_replication_update_item(nullptr);
    stack->dirty = true;
    // Called directly, since the pass above left this destroyed stack alone.
    flush_dirty_item(*stack);
    EXPECT_FALSE(stack->dirty);
    // The whole list in order: the null call first, then the missing slot. The pass before them
    // must not have warned.
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                  "item.replication update failed: null stack",
                                  "item.replication update failed: missing slot stack=" +
                                      std::to_string(u64(carried)) + " type=Log",
                              }));
    EXPECT_TRUE(received(*a).empty());
}

TEST_F(ReplicationPass, ADirtyTaskGoesToEverybodyWhateverItsStateAndOnce) {
    GatherTask task;
    // The two low bytes differ, so an id written in the wrong byte order would not read back as
    // the same number.
    task.id = 0x0203;
    task.state = TASK_STATE::COMPLETED;
    task.dirty = true;
    flush_dirty_task(task);
    // The first call clears the flag, so this one sends nothing; each client must end up with
    // exactly one packet.
    flush_dirty_task(task);
    server.pump();
    // Neither player was subscribed to a chunk in this test, and both still get the task.
    for (ProtocolClient* client : {a.get(), b.get()}) {
        std::vector<ClientPacket> got = received(*client);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].is_replication(REPLICATION_TYPE::UPDATE, u8(OBJECT_TYPE::TASK)));
        EXPECT_EQ(got[0].body.at(0), u8(TASK_TYPE::GATHERTASK));
        EXPECT_EQ(test_support::read_le<u64>(got[0].body, 3), 0x0203u);
    }
    EXPECT_FALSE(task.dirty);
}

TEST_F(ReplicationPass, TheLoginStreamsSendEveryAccountAndAnEmptyContractSnapshotToThePeerAlone) {
    Player offline;
    // Only put into the player table, with no client behind it, to show that accounts that are not
    // online are streamed too.
    offline.id = 9;
    offline.username = "offline";
    (void)put_player(offline);
    ENetPeer* peer_a = player_a->peer;

    // These write straight to the given peer without a pass, so b must stay silent although it is
    // logged in.
    send_init_players(peer_a);
    send_init_player_contracts(peer_a, player_a->id);
    send_init_tasks(*player_a);  // no task manager: nothing
    server.pump();
    std::vector<ClientPacket> got = received(*a);
    // Three accounts and one contract snapshot; the task stream adds nothing.
    ASSERT_EQ(got.size(), 4u);
    std::vector<u64> ids;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(got[i].is_replication(REPLICATION_TYPE::UPSERT, u8(OBJECT_TYPE::PLAYER)));
        ids.push_back(test_support::read_le<u64>(got[i].body, 1));
    }
    EXPECT_EQ(ids, (std::vector<u64>{1, 2, 9}));
    EXPECT_TRUE(got[3].is_event(u16(RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT)));
    EXPECT_EQ(got[3].bytes.size(), 19u);
    // The body starts with a zero, which is how the empty snapshot reads.
    EXPECT_EQ(test_support::read_le<u64>(got[3].body, 0), 0u);
    EXPECT_TRUE(received(*b).empty());
    EXPECT_TRUE(log.has("Sending init players: count=3"));
    // One line for each account, besides the single summary line with the count.
    EXPECT_EQ(log.count_starting("Sending init player id="), 3);
    EXPECT_TRUE(log.has("Sending init player id=9 username='offline' colour={0, 0, 0} logged_in=false"))
        << log.dump();
}

}  // namespace
