// The building, area, work-selection, unit and craft-order commands in process: each call goes
// through the dispatcher as a client's packet would, over a real client host whose client is
// subscribed to the chunk under test, and what the commands send, log and leave in the world is
// read back.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "game/block/block_lookup.h"
#include "game/block/bush.h"
#include "game/block/exchange.h"
#include "game/block/ore.h"
#include "game/block/tree.h"
#include "game/block/wheat.h"
#include "game/block/workshop.h"
#include "game/commands.h"
#include "game/entity/brimlet.h"
#include "game/entity/cow.h"
#include "game/entity/entity.h"
#include "game/item/axe.h"
#include "game/item/item_bed.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_query.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/outbox.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/stockpile.h"
#include "game/task/craft_task.h"
#include "game/task/hunt_task.h"
#include "game/task/task.h"
#include "game/task/task_lifecycle.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/rpc_dispatch.h"
#include "tests/support/connected_world.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::read_le;

// Drives the commands end to end: a test builds a small world, call() passes the bytes of a client
// packet to the dispatcher, and records() returns the replication packets that reached the client.
// The log, the caller's tasks and the world are then compared with what the command should have
// done. World, recipes and log are shared state, so the fixture rebuilds or restores them, and a
// test clears the log and drains the packets before the step it wants to look at. The craft orders
// extend the same fixture with recipes and a workshop of their own.
constexpr player_id CALLER = 7;
constexpr player_id OTHER = 8;
// The object types are kept as bytes because they are compared with bytes read straight from
// packets.
constexpr u8 BLOCK = u8(OBJECT_TYPE::BLOCK);
constexpr u8 TASK = u8(OBJECT_TYPE::TASK);
constexpr u8 STOCKPILE = u8(OBJECT_TYPE::STOCKPILE);
constexpr u8 CRAFTORDER = u8(OBJECT_TYPE::CRAFTORDER);

// Holds one logged-in client and the world its commands act on. Members are destroyed in reverse
// order, so the client goes before the server it is connected to, and the log capture outlives
// both.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        ASSERT_TRUE(server.ok());
        client = server.logged_in_client(u64(CALLER), &player);
        ASSERT_TRUE(client);
        // The client that has just logged in is the newest peer, so the last one in the list is
        // the caller's.
        peer = server.peers().back();
        rebuild_world();
        // recipe_list is a global that some tests replace. The copy is taken here, before a
        // derived SetUp can change it, and TearDown puts it back.
        saved_recipes = recipe_list;
    }
    void TearDown() override {
        recipe_list = saved_recipes;
        // The database world goes first, while the records it may serve still exist, and the
        // tables are emptied after it.
        world.reset();
        test_support::reset_test_world();
    }

    // The world from its start: one group with the READY grass chunk (0, 0), the caller bound to
    // the client's peer with an empty task manager and subscribed to that chunk.
    void rebuild_world() {
        // May be called again in the middle of a test: object ids then start from 1 again, but
        // group, chunk and player are new objects, so pointers taken earlier must not be used.
        test_support::reset_test_world();
        group = &test_support::activate_group(1);
        chunk = test_support::add_test_chunk(chunk_key(0, 0), group);
        Player record;
        record.id = CALLER;
        record.username = "player7";
        player = put_player(record);
        player->task_manager = create_task_manager();
        // The reset dropped the player record made at login, so the peer is bound to the new one.
        // Without this the dispatcher would not find the caller behind the peer.
        test_support::bind_peer_to_player(peer, *player);
        add_chunk_subscription(CALLER, chunk_key(0, 0));
        (void)client->drain(20ms);
        log.clear();
    }
    // The server's database paths (owned units need their rows): a throwaway database on the
    // main connection, pipelined.
    void connect() {
        // The database is opened by the tests that need it and stays open until TearDown. The log
        // is cleared afterwards so that the startup lines do not count in the checks.
        world = std::make_unique<test_support::ConnectedWorld>();
        ASSERT_TRUE(world->ok()) << world->error();
        log.clear();
    }
    // The texts logged since the last clear that start with the prefix.
    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& text : log.texts())
            if (text.starts_with(prefix)) out.push_back(text);
        return out;
    }

    // The command as a client's packet, through the dispatcher, on behalf of the bound player.
    template <class... Args>
    void call(RPC_CLIENT_ID id, const Args&... args) {
        // The arguments are written in the order given and with their exact C++ types, so a test
        // must pass the types the command reads: u8(1) is one byte where a plain 1 would be four.
        // They are copied into the bytes before the command runs, which lets a caller pass a
        // reference to something the command removes.
        Bytes bytes = ProtocolClient::rpc_bytes(u16(id), u64(99), args...);
        Packet reader;
        init_packet_to_read(reader, bytes.data(), s64(bytes.size()));
        u8 type = 0;
        // The dispatcher expects a reader already past the packet's type byte, so that byte is
        // taken off here.
        ASSERT_TRUE(packet_read(reader, &type));
        dispatch_rpc_client(reader, peer);
        // A failed reader means the command tried to read more than was sent. An ASSERT inside a
        // helper ends just the helper; the test itself goes on with the failure recorded.
        ASSERT_FALSE(reader.failed);
    }
    // The replication packets the client has received since the last look, in order.
    std::vector<ClientPacket> records() {
        // Looking takes the packets away, so two calls in a row do not see the same packet. An
        // empty result means that none arrived during the 80 ms drain, which is how the tests show
        // that a command sent nothing.
        std::vector<ClientPacket> out;
        for (ClientPacket& packet : client->drain(80ms))
            if (packet.type == PACKET_TYPE::REPLICATION) out.push_back(std::move(packet));
        return out;
    }
    // The tasks of the caller's storage of the kind.
    template <class K>
    std::vector<K*> tasks_of(Player* owner) {
        // The tasks come in storage order, which the tests compare with the order of creation. The
        // pointers lead into the task manager's storage and are dead once destroy_task_manager has
        // run.
        std::vector<K*> out;
        storage_array<K>(*owner->task_manager->tasks).for_each([&](K& task) { out.push_back(&task); });
        return out;
    }
    // A second player with a task manager but no peer and no subscription: able to own things and
    // hold tasks, without receiving packets.
    Player* add_player(player_id id) {
        Player record;
        record.id = id;
        Player* added = put_player(record);
        added->task_manager = create_task_manager();
        return added;
    }

    test_support::LogCapture log;
    test_support::InProcessServer server;
    ChunkGroup* group = nullptr;
    Chunk* chunk = nullptr;
    Player* player = nullptr;
    ENetPeer* peer = nullptr;
    std::unique_ptr<ProtocolClient> client;
    std::vector<Recipe> saved_recipes;
    std::unique_ptr<test_support::ConnectedWorld> world;
};

// (replication kind, object type, first body byte: the kind byte of blocks and tasks).
using RecordKind = std::tuple<u8, u8, u8>;
// Reduces packets to what identifies them, so that a whole sequence can be compared in one check,
// order included. An empty body counts as kind 0.
std::vector<RecordKind> kinds(const std::vector<ClientPacket>& packets) {
    std::vector<RecordKind> out;
    for (const ClientPacket& packet : packets)
        out.emplace_back(packet.replication, packet.object_type, packet.body.empty() ? 0 : packet.body[0]);
    return out;
}
RecordKind upsert(u8 object, u8 kind) { return {u8(REPLICATION_TYPE::UPSERT), object, kind}; }

// ---------------------------------------------------------------------------------------------
// The area rule

TEST(AreaRule, CornersOfOneChunkUpToItsSizeAndNothingThatOverflows) {
    constexpr s64 MAX = LLONG_MAX;
    constexpr s64 MIN = LLONG_MIN;
    // A count of 0 on a refused rectangle means that the count is not checked, because it wraps
    // around there.
    struct Case {
        world_tile a, b;
        u64 count;
        bool allowed;
    };
    // The corners are inclusive: {0, 0} to {32, 31} is 33 * 32 = 1056 tiles. In the third case
    // rows 30 and 31 belong to chunk row 0 and rows 32 and 33 to chunk row 1, so 16 tiles are
    // still refused. MAX - 31 is the first tile of the last chunk, as 2^63 is a multiple of 32, so
    // the rectangles at both ends of the range are whole chunks.
    const Case cases[] = {
        {{0, 0}, {31, 31}, 1024, true},
        {{0, 0}, {32, 31}, 1056, false},   // two chunks
        {{0, 30}, {3, 33}, 16, false},     // few tiles, two chunks
        {{-1, 0}, {0, 0}, 2, false},       // either side of zero
        {{5, 5}, {2, 2}, 16, true},        // reversed: allowed, sweeps nothing
        {{-32, -32}, {-1, -1}, 1024, true},
        {{MAX - 31, MAX - 31}, {MAX, MAX}, 1024, true},
        {{MIN, MIN}, {MIN + 31, MIN + 31}, 1024, true},
        {{MIN, 0}, {MAX, 0}, 0, false},    // 2^64 tiles: the count wraps, the chunk test refuses
        {{MAX, MAX}, {MIN, MIN}, 0, false},
        {{0, MIN}, {0, MAX}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("% %", c.a, c.b));
        if (c.allowed || c.count != 0) {
            EXPECT_EQ(area_tile_count(c.a, c.b), c.count);
        }
        EXPECT_EQ(area_command_allowed(c.a, c.b), c.allowed);
        // The rule must not depend on which corner comes first, so each pair is tried both ways
        // round.
        EXPECT_EQ(area_command_allowed(c.b, c.a), c.allowed);
    }
}

TEST_F(Commands, SowingSweepsRowByRowAndAReversedRectangleOrAnotherChunkNothing) {
    call(RPC_CLIENT_ID::SPAWN_WHEATS, world_tile(3, 5), world_tile(4, 6));
    std::vector<world_tile> sown;
    for (const ClientPacket& packet : records())
        if (packet.is_replication(REPLICATION_TYPE::UPSERT, BLOCK)) {
            EXPECT_EQ(packet.body[0], u8(BLOCK_TYPE::WHEAT));
            // In a block's body the tile's x is the s64 at byte 19 and its y the s64 at byte 27.
            // The packets arrive in the order of sowing, so the list below shows x running fastest
            // within a row.
            sown.emplace_back(read_le<s64>(packet.body, 19), read_le<s64>(packet.body, 27));
        }
    EXPECT_EQ(sown, (std::vector<world_tile>{{3, 5}, {4, 5}, {3, 6}, {4, 6}}));
    EXPECT_EQ(tasks_of<SowTask>(player).size(), 4u);

    // Occupied tiles are skipped silently; reversed and two-chunk rectangles do nothing.
    call(RPC_CLIENT_ID::SPAWN_WHEATS, world_tile(4, 6), world_tile(5, 6));
    call(RPC_CLIENT_ID::SPAWN_WHEATS, world_tile(9, 9), world_tile(8, 8));
    call(RPC_CLIENT_ID::SPAWN_WHEATS, world_tile(31, 0), world_tile(32, 0));
    EXPECT_EQ(tasks_of<SowTask>(player).size(), 5u);
    EXPECT_EQ(log.count_starting("[Server"), 0) << log.dump();
}

TEST_F(Commands, TheSweepReachesTheLastTileOfTheWorldWithoutSteppingPastIt) {
    constexpr s64 MAX = LLONG_MAX;
    // Shifting right by 5 divides by the chunk size of 32, which gives the chunk that contains the
    // largest tile coordinate.
    test_support::add_test_chunk(chunk_key(MAX >> 5, MAX >> 5), group);
    call(RPC_CLIENT_ID::SPAWN_WHEATS, world_tile(MAX - 1, MAX - 1), world_tile(MAX, MAX));
    std::vector<s64> xs;
    for (SowTask* task : tasks_of<SowTask>(player)) xs.push_back(task->location.x);
    // Two by two tiles make 4. A sweep that steps its counter beyond the end before comparing
    // would overflow at MAX and either never finish or miss the last row and column.
    ASSERT_EQ(xs.size(), 4u);
    EXPECT_NE(get_wheat_from_pos_raw(world_tile(MAX, MAX)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Building sites

TEST_F(Commands, EachBuildingCommandPlacesASiteSendsItThenItsTaskTreeChildrenFirst) {
    // One table row per building command. The lines are compared whole, so the request line must
    // come before the spawned line and no other "[Server" line may appear.
    struct Case {
        const char* name;
        std::function<void(world_tile)> send;
        BLOCK_TYPE kind;
        std::string request, spawned;
    };
    const Case cases[] = {
        {"SpawnBed", [&](world_tile t) { call(RPC_CLIENT_ID::SPAWN_BED, t); }, BLOCK_TYPE::BED,
         "[Server SpawnBed] request: owner=7, tile={2, 3}", "[Server SpawnBed] spawned id=1 at {2, 3}; queued build task and replicated"},
        {"SpawnWall", [&](world_tile t) { call(RPC_CLIENT_ID::SPAWN_WALL, t); }, BLOCK_TYPE::WALL,
         "[Server SpawnWall] request: owner=7, tile={2, 3}", "[Server SpawnWall] spawned id=1 at {2, 3}; queued build task and replicated"},
        {"SpawnWorkshop", [&](world_tile t) { call(RPC_CLIENT_ID::SPAWN_WORKSHOP, t, u8(1)); }, BLOCK_TYPE::WORKSHOP,
         "[Server SpawnWorkshop] request: owner=7, tile={2, 3}, type=1",
         "[Server SpawnWorkshop] spawned id=1 at {2, 3} (type=1); queued build task and replicated"},
        {"SpawnExchange", [&](world_tile t) { call(RPC_CLIENT_ID::SPAWN_EXCHANGE, t); }, BLOCK_TYPE::EXCHANGE,
         "[Server SpawnExchange] request: owner=7, tile={2, 3}", "[Server SpawnExchange] spawned id=1 at {2, 3}; queued build task and replicated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case makes the block's id 1 again, which the expected lines and the
        // checks on the body rely on, and frees the tile {2, 3}.
        rebuild_world();

        c.send(world_tile(2, 3));
        EXPECT_EQ(lines_starting("[Server"), (std::vector<std::string>{c.request, c.spawned})) << log.dump();
        std::vector<ClientPacket> sent = records();
        // The site comes first, then the haul task and then the build task that has it as a child,
        // so the client knows a task's children and its block before the task that refers to them.
        EXPECT_EQ(kinds(sent), (std::vector<RecordKind>{upsert(BLOCK, u8(c.kind)),
                                                        upsert(TASK, u8(TASK_TYPE::BUILDSITEHAULTASK)),
                                                        upsert(TASK, u8(TASK_TYPE::BUILDTASK))}));
        ASSERT_EQ(sent.size(), 3u);
        // The site: the caller's, being built, 16 Log to deliver.
        const Bytes& block = sent[0].body;
        // The body has the id at byte 3, the owner at 11, the state at 39, and the wanted item's
        // type and count at 40 and 41. These offsets are the wire format, so a change to the
        // block's record has to be made here too.
        EXPECT_EQ(read_le<u64>(block, 3), 1u);
        EXPECT_EQ(read_le<u64>(block, 11), u64(CALLER));
        EXPECT_TRUE(has_flag(BLOCK_STATE(block[39]), BLOCK_STATE::BUILDING));
        EXPECT_EQ(block[40], u8(ITEM_TYPE::LOG));
        EXPECT_EQ(read_le<s32>(block, 41), 16);
        // The build task names the block and its tile.
        std::vector<BuildTask*> builds = tasks_of<BuildTask>(player);
        ASSERT_EQ(builds.size(), 1u);
        EXPECT_EQ(builds[0]->blockid, block_id(1));
        EXPECT_EQ(builds[0]->location, world_tile(2, 3));
        // The one child is the haul task seen among the packets; building depends on it.
        EXPECT_EQ(builds[0]->children.size(), 1u);

        // The tile is taken now: the failure line, nothing else.
        log.clear();
        c.send(world_tile(2, 3));
        // The workshop's lines carry the type as well, so its failure text gets a suffix that the
        // other commands lack.
        std::string failed = std::string("[Server ") + c.name + "] spawn failed: error=POSITION_OCCUPIED, tile={2, 3}" +
                             (c.kind == BLOCK_TYPE::WORKSHOP ? ", type=1" : "");
        EXPECT_EQ(log.count(failed), 1) << log.dump();
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(tasks_of<BuildTask>(player).size(), 1u);

        // A caller without a task manager is dropped.
        destroy_task_manager(player->task_manager);
        // Destroying the manager leaves the player's pointer dangling, so it is cleared by hand;
        // the command recognises a missing manager by the null.
        player->task_manager = nullptr;
        log.clear();
        c.send(world_tile(4, 4));
        EXPECT_EQ(lines_starting("[Server"), (std::vector<std::string>{std::string("[Server ") + c.name +
                                                         "] no player/task_manager for owner=7; dropping (tile={4, 4})"}));
        EXPECT_TRUE(records().empty());
    }
}

TEST_F(Commands, AWorkshopTypeNamingNoTypeAndAMissingChunkFailTheSpawn) {
    // Type 7 arrives as a valid byte and is refused by the spawn, which reports it back in the
    // line. The second call fails on the place instead: tile 40 is in chunk {1, 0}, which this
    // world does not have.
    call(RPC_CLIENT_ID::SPAWN_WORKSHOP, world_tile(2, 3), u8(7));
    EXPECT_EQ(log.count("[Server SpawnWorkshop] spawn failed: error=INVALID_BLOCK_TYPE, tile={2, 3}, type=7"), 1)
        << log.dump();
    call(RPC_CLIENT_ID::SPAWN_BED, world_tile(40, 3));
    EXPECT_EQ(log.count("[Server SpawnBed] spawn failed: error=MISSING_CHUNK, tile={40, 3}"), 1) << log.dump();
    EXPECT_TRUE(records().empty());
    // A refused spawn must leave the tile free, or later buildings there would be told that it is
    // occupied.
    EXPECT_EQ(get_block_from_pos_raw(world_tile(2, 3)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Stockpiles

TEST_F(Commands, AStockpileNeedsItsRowWrittenThenIsRegisteredAndSentToEverybody) {
    // Without a database its row cannot be written: its id is used up, nothing else happens.
    call(RPC_CLIENT_ID::SPAWN_STOCKPILE, world_tile(4, 4), world_tile(8, 6));
    EXPECT_EQ(log.count("Failed to persist stockpile 1: upsert.stockpiles: no database connection"), 0);
    EXPECT_EQ(log.count_starting("Failed to persist stockpile 1: "), 1) << log.dump();
    EXPECT_TRUE(stockpiles_by_id.empty());
    EXPECT_TRUE(records().empty());

    // This local hides the fixture's member of the same name, and it closes its database at the
    // end of the test body, before TearDown.
    test_support::ConnectedWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    log.clear();
    struct Case {
        world_tile start, end;
        s64 capacity;
        size_t slots;
    };
    // The corners stay as they came; a reversed rectangle has no slot and no capacity.
    const Case cases[] = {
        {{4, 4}, {8, 6}, 8, 8},
        {{4, 4}, {4, 4}, 0, 0},
        {{8, 6}, {4, 4}, 0, 0},
        {{4, 6}, {8, 4}, 0, 0},
    };
    // Id 1 was used up by the call without a database, so the cases expect ids 2 to 5.
    u64 id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(format("% %", c.start, c.end));
        call(RPC_CLIENT_ID::SPAWN_STOCKPILE, c.start, c.end);
        ++id;
        const Stockpile* stored = get_stockpile(id);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->owner_id, CALLER);
        EXPECT_EQ(stored->capacity, c.capacity);
        EXPECT_EQ(stored->item_slots.slots.size(), c.slots);
        // Marked for the frame flush, which writes its row and its slots.
        EXPECT_TRUE(stored->db_dirty);
        std::vector<ClientPacket> sent = records();
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].is_replication(REPLICATION_TYPE::UPSERT, STOCKPILE));
        // The body is fixed at 64 bytes: the id is at 0, the start's x at 16, the end's y at 40,
        // and the capacity takes the last 8 bytes from 56.
        EXPECT_EQ(sent[0].body.size(), 64u);
        EXPECT_EQ(read_le<u64>(sent[0].body, 0), id);
        EXPECT_EQ(read_le<s64>(sent[0].body, 16), c.start.x);
        EXPECT_EQ(read_le<s64>(sent[0].body, 40), c.end.y);
        EXPECT_EQ(read_le<s64>(sent[0].body, 56), c.capacity);
    }
    {
        // The dirty list is shared with the flush, so it is read under its mutex. The braces
        // release the lock before the next command, which may need it to mark a stockpile.
        std::lock_guard lock(dirty_queue_mutex);
        EXPECT_EQ(dirty_stockpile_ids.size(), 4u);
    }
    // Two chunks: nothing, silently.
    call(RPC_CLIENT_ID::SPAWN_STOCKPILE, world_tile(30, 0), world_tile(33, 2));
    EXPECT_EQ(stockpiles_by_id.size(), 4u);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(log.count_starting("Failed to persist"), 0) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Gathering and reaping

TEST_F(Commands, GatheringAndReapingTakeOnlyGrownLivePlantsOfTheCallerOrTheWorld) {
    add_player(OTHER);
    // Lays bushes along row 1; owner 0 stands for the world, whose plants the caller may take. The
    // wheat goes along row 2, so the rectangle used below covers both rows and each command has to
    // pass over the other's plants.
    auto bush = [&](u64 id, s64 x, BUSH_STATE state, player_id owner = 0, bool destroyed = false) {
        Bush* added = test_support::add_test_block<Bush>(chunk, id, world_tile(x, 1), owner);
        added->bushstate = state;
        if (destroyed) added->state |= BLOCK_STATE::DESTROYED;
    };
    bush(1, 1, BUSH_STATE::GROWN);
    bush(2, 2, BUSH_STATE::GROWING);
    bush(3, 3, BUSH_STATE::GROWN, 0, true);
    bush(4, 4, BUSH_STATE::GROWN, OTHER);
    bush(5, 5, BUSH_STATE::GROWN, CALLER);
    auto wheat = [&](u64 id, s64 x, WHEAT_STATE state, player_id owner = 0) {
        test_support::add_test_block<Wheat>(chunk, id, world_tile(x, 2), owner)->wheatstate = state;
    };
    wheat(11, 1, WHEAT_STATE::GROWN, CALLER);
    wheat(12, 2, WHEAT_STATE::GROWING, CALLER);
    wheat(13, 3, WHEAT_STATE::GROWN, OTHER);

    call(RPC_CLIENT_ID::GATHER, world_tile(0, 0), world_tile(6, 3));
    call(RPC_CLIENT_ID::REAP_WHEATS, world_tile(0, 0), world_tile(6, 3));
    std::vector<block_id> gathered, reaped;
    for (GatherTask* task : tasks_of<GatherTask>(player)) gathered.push_back(task->bushid);
    for (ReapTask* task : tasks_of<ReapTask>(player)) reaped.push_back(task->wheatid);
    // Bush 2 is still growing, 3 is destroyed and 4 belongs to the other player, which leaves 1
    // and 5. Of the wheat, 12 is still growing and 13 is the other player's, which leaves 11.
    EXPECT_EQ(gathered, (std::vector<block_id>{1, 5}));
    EXPECT_EQ(reaped, (std::vector<block_id>{11}));
    EXPECT_EQ(kinds(records()), (std::vector<RecordKind>{upsert(TASK, u8(TASK_TYPE::GATHERTASK)),
                                                         upsert(TASK, u8(TASK_TYPE::GATHERTASK)),
                                                         upsert(TASK, u8(TASK_TYPE::REAPTASK))}));
    // Asked again, again: neither command looks for a task already on the plant.
    call(RPC_CLIENT_ID::GATHER, world_tile(1, 1), world_tile(1, 1));
    // Bush 1 now has two gather tasks: 2 from the sweep and 1 from this call make 3.
    EXPECT_EQ(tasks_of<GatherTask>(player).size(), 3u);
    EXPECT_EQ(log.count_starting("task.create root"), s64(4)) << log.dump();
    // Three gather tasks and one reap task give the 4 lines. Nothing else may be logged, so plants
    // that were passed over are skipped silently.
    EXPECT_EQ(s64(log.texts().size()), log.count_starting("task.create root")) << log.dump();
}

// ---------------------------------------------------------------------------------------------
// Marking trees, ore and animals

TEST_F(Commands, MarkingRefusesWhatTheCallerMayNotWorkOnWithItsLine) {
    // Only tree 21 can be marked. The others each fail for one reason: no health left, destroyed,
    // or owned by the other player.
    Tree* tree = test_support::add_test_block<Tree>(chunk, 21, world_tile(5, 6));
    test_support::add_test_block<Tree>(chunk, 22, world_tile(6, 6))->health = 0;
    test_support::add_test_block<Tree>(chunk, 23, world_tile(7, 6))->state |= BLOCK_STATE::DESTROYED;
    test_support::add_test_block<Tree>(chunk, 24, world_tile(8, 6), OTHER);
    test_support::add_test_block<IronOre>(chunk, 31, world_tile(5, 8));
    auto add_cow = [&](u64 id, player_id owner) {
        Cow record;
        record.id = id;
        record.health = 100;
        record.p = tile_middle_to_world(world_tile(9, 9), 0);
        EXPECT_TRUE(attach_entity_to_group(group, record).ok);
        get_entity(id)->owner_id = owner;  // an owned unit would need its row
    };
    add_cow(41, 0);
    add_cow(42, CALLER);
    add_cow(43, 0);
    Player* other = add_player(OTHER);
    {
        // The task is added directly instead of by a command, so the test itself has to hold the
        // task system's mutex. Cow 43 is then already hunted by another player, which must block
        // the caller too.
        std::lock_guard guard(task_system_mutex);
        ASSERT_NE(add_hunt_task(other->task_manager, get_entity(43), OTHER), nullptr);
    }

    // The first marks succeed; a tile elsewhere in the block's chunk still finds it, and the task
    // stands at the block.
    call(RPC_CLIENT_ID::SELECT_TREE, world_tile(0, 0), block_id(21));
    call(RPC_CLIENT_ID::SELECT_ORE, world_tile(5, 8), block_id(31));
    call(RPC_CLIENT_ID::SELECT_HUNT_TARGET, entity_id(41));
    EXPECT_EQ(log.count_starting("SELECT_TREE received: treeid=21, treepos={0, 0}, created task id="), 1) << log.dump();
    EXPECT_EQ(log.count_starting("SELECT_ORE received: oreid=31, orepos={5, 8}, created task id="), 1);
    EXPECT_EQ(log.count_starting("SELECT_HUNT received: target=41, created task id="), 1);
    std::vector<WoodCutTask*> cuts = tasks_of<WoodCutTask>(player);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0]->location, tree->pos);
    EXPECT_EQ(kinds(records()), (std::vector<RecordKind>{upsert(TASK, u8(TASK_TYPE::WOODCUTTASK)),
                                                         upsert(TASK, u8(TASK_TYPE::MINEORETASK)),
                                                         upsert(TASK, u8(TASK_TYPE::HUNTTASK))}));
    // The id is kept because it is part of an expected line below and is needed to cancel the task
    // later.
    task_id cut = cuts[0]->id;

    struct Case {
        std::function<void()> send;
        std::string line;
        u32 level;
    };
    // The tree cases share one text for four causes: an unknown id, no health, a destroyed tree
    // and another player's tree. Tree 21 is also missing when the tile is {40, 6}, as the search
    // stays in that tile's chunk, and it is missing as an ore because it is of another kind. A
    // target that already has a live task is logged without the warning flag.
    const Case cases[] = {
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(5, 6), block_id(99)); },
         "SELECT_TREE rejected: missing tree treeid=99 treepos={5, 6} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(6, 6), block_id(22)); },
         "SELECT_TREE rejected: missing tree treeid=22 treepos={6, 6} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(7, 6), block_id(23)); },
         "SELECT_TREE rejected: missing tree treeid=23 treepos={7, 6} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(8, 6), block_id(24)); },
         "SELECT_TREE rejected: missing tree treeid=24 treepos={8, 6} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(40, 6), block_id(21)); },
         "SELECT_TREE rejected: missing tree treeid=21 treepos={40, 6} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_TREE, world_tile(5, 6), block_id(21)); },
         format("SELECT_TREE rejected: live task id=% already targets treeid=21 treepos={5, 6} player=7", cut), 0},
        {[&] { call(RPC_CLIENT_ID::SELECT_ORE, world_tile(5, 8), block_id(21)); },
         "SELECT_ORE rejected: missing ore oreid=21 orepos={5, 8} player=7", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_HUNT_TARGET, entity_id(42)); },
         "SELECT_HUNT rejected: target=42 player=7 is not huntable", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_HUNT_TARGET, entity_id(77)); },
         "SELECT_HUNT rejected: target=77 player=7 is not huntable", LOG_WARNING},
        {[&] { call(RPC_CLIENT_ID::SELECT_HUNT_TARGET, entity_id(43)); },
         format("SELECT_HUNT rejected: live task id=% already targets entity=43 player=7",
                tasks_of<HuntTask>(other)[0]->id),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        c.send();
        std::vector<test_support::LoggedLine> lines = log.lines();
        // One line in total means that the refusal happened before a task was created, since
        // creating one logs a line too.
        ASSERT_EQ(lines.size(), 1u) << log.dump();  // no task.create line either
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].flags, c.level);
        EXPECT_EQ(lines[0].bits, TOPIC_TASKS);
    }
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(tasks_of<WoodCutTask>(player).size(), 1u);

    // A finished task frees the tree for another mark; a caller without a task manager is refused.
    task_cancel(get_task(cut), "test", 0);
    log.clear();
    call(RPC_CLIENT_ID::SELECT_TREE, world_tile(5, 6), block_id(21));
    EXPECT_EQ(log.count_starting("SELECT_TREE received: treeid=21"), 1) << log.dump();
    destroy_task_manager(player->task_manager);
    player->task_manager = nullptr;
    log.clear();
    call(RPC_CLIENT_ID::SELECT_TREE, world_tile(5, 6), block_id(21));
    call(RPC_CLIENT_ID::SELECT_HUNT_TARGET, entity_id(41));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"SELECT_TREE rejected: missing player/task_manager treeid=21 treepos={5, 6}",
                                                     "SELECT_HUNT rejected: missing player/task_manager target=41"}));
}

// ---------------------------------------------------------------------------------------------
// Units

TEST_F(Commands, AUnitGoesToTheCursorOrElseToTheFirstRingTileNearTheSpawnTile) {
    connect();
    // The spawn tile is computed from the player's id, so the test asks for it instead of writing
    // it down. Its chunk may be {0, 0}, which the fixture has already laid, and that chunk is used
    // then.
    world_tile base = player_spawn_tile(CALLER);
    chunk_key base_chunk = tile_to_chunk(base, 0);
    Chunk* home = base_chunk == chunk_key(0, 0) ? chunk : test_support::add_test_chunk(base_chunk, group);
    test_support::add_test_chunk(chunk_key(3, 3), group, ChunkGenerationState::READY, TILE_TYPE::WATER);
    test_support::add_test_chunk(chunk_key(4, 4), group, ChunkGenerationState::GENERATING_TILES);
    // The spawn tile itself is water: ring 1 starts at (-1, -1), in a chunk of its own here.
    local_tile local = world_tile_to_chunk_tile(base, 0);
    home->tiles[size_t(local.x + 32 * local.y)] = TILE_TYPE::WATER;
    const world_tile ring_one(base.x - 1, base.y - 1);
    // The tile at (-1, -1) from the base may fall in the base's own chunk or in a neighbour. It
    // has to be grass in a READY chunk, so the chunk is added when it is missing.
    if (!get_chunk(ring_one)) test_support::add_test_chunk(tile_to_chunk(ring_one, 0), group);

    struct Case {
        world_tile cursor;
        world_tile chosen;
    };
    // Chunk {3, 3} covers tiles 96 to 127 and {4, 4} covers 128 to 159, so the cursors at 100 and
    // 130 fall in the water chunk and in the unfinished one. Tile 900 is in chunk 28, which does
    // not exist.
    const Case cases[] = {
        {{3, 4}, {3, 4}},          // a grass tile of a READY chunk
        {{100, 100}, ring_one},    // water
        {{130, 130}, ring_one},    // a chunk still generating
        {{900, 900}, ring_one},    // no chunk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(format("%", c.cursor));
        log.clear();
        call(RPC_CLIENT_ID::SPAWN_BRIMLET, c.cursor);
        std::string request = log.find_starting("[Server SpawnBrimlet] request: ");
        // The request line states the chosen tile with its chunk and centre, so it shows the
        // outcome of the search before the unit exists.
        EXPECT_EQ(request, format("[Server SpawnBrimlet] request: player=7, cursor=%, spawn=%, chunk=%, world_center=%",
                                  c.cursor, c.chosen, tile_to_chunk(c.chosen, 0), tile_middle_to_world(c.chosen, 0)))
            << log.dump();
        std::string spawned = log.find_starting("[Server SpawnEntity] spawned: entity=Brimlet, id=");
        ASSERT_FALSE(spawned.empty()) << log.dump();
        EXPECT_EQ(log.count_starting("[Server SpawnEntity] replicated: entity=Brimlet"), 1) << log.dump();
    }
    // Every unit is the caller's and stands on its tile's centre.
    s64 units = 0;
    storage_array<Brimlet>(group->entities).for_each([&](const Brimlet& unit) {
        ++units;
        EXPECT_EQ(unit.owner_id, CALLER);
    });
    // Three of the four units were put on ring_one, so a unit standing there does not rule the
    // tile out.
    EXPECT_EQ(units, 4);
    EXPECT_EQ(find_player_spawn_tile(CALLER).tile, ring_one);

    // With no usable tile within 32 rings: the warning, no unit.
    rebuild_world();
    // With the last chunk gone there is no tile to find, neither under the cursor nor in the rings
    // around the base.
    remove_chunk(chunk_key(0, 0));
    call(RPC_CLIENT_ID::SPAWN_BRIMLET, world_tile(3, 4));
    EXPECT_EQ(log.count(format("[Server SpawnBrimlet] cursor tile {3, 4} invalid and no generated traversable spawn "
                               "tile near % for player 7",
                               base)),
              1)
        << log.dump();
    EXPECT_FALSE(find_player_spawn_tile(CALLER).ok);
    // A failed search still fills in the tile with the base, so callers have to look at ok and not
    // at the tile.
    EXPECT_EQ(find_player_spawn_tile(CALLER).tile, base);
}

TEST_F(Commands, SpawningAnEntityValidatesItsTileAndItsKindWithOneLineEach) {
    connect();
    test_support::add_test_chunk(chunk_key(3, 3), group, ChunkGenerationState::READY, TILE_TYPE::WATER);
    test_support::add_test_chunk(chunk_key(4, 4), group, ChunkGenerationState::GENERATING_TILES);
    struct Case {
        u8 kind;
        world_tile tile;
        std::string last;
    };
    // The first four rows differ in the tile: a usable one, a missing chunk, an unfinished chunk,
    // and water, where {97, 98} is local {1, 2} in chunk {3, 3}. The last two have a usable tile
    // and a kind byte that names no entity, which also leaves the name in the line empty.
    const Case cases[] = {
        {u8(ENTITY_TYPE::COW), {2, 2}, "[Server SpawnEntity] replicated: entity=Cow, id=1, tile={2, 2}, subscribers=true, direct_owner=true"},
        {u8(ENTITY_TYPE::PIG), {40, 2}, "[Server SpawnEntity] rejected: entity=Pig, player=7, tile={40, 2}, chunk={1, 0} missing"},
        {u8(ENTITY_TYPE::PIG), {130, 130}, "[Server SpawnEntity] rejected: entity=Pig, player=7, tile={130, 130}, chunk={4, 4} is not generated yet"},
        {u8(ENTITY_TYPE::PIG), {97, 98}, "[Server SpawnEntity] rejected: entity=Pig, player=7, tile={97, 98}, chunk={3, 3}, local={1, 2}, tile_type=1 is not traversable"},
        {9, {2, 2}, "[Server SpawnEntity] failed: entity=, player=7, tile={2, 2}, error=INVALID_ENTITY_TYPE"},
        {0, {2, 2}, "[Server SpawnEntity] failed: entity=, player=7, tile={2, 2}, error=INVALID_ENTITY_TYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        log.clear();
        call(RPC_CLIENT_ID::SPAWN_ENTITY, c.kind, c.tile);
        std::vector<std::string> texts = log.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), c.last) << log.dump();
    }
    // The log was cleared at the start of the last case, so the first line belongs to that one. It
    // shows that the tile is validated before the kind: a bad kind still gets the full validation
    // line.
    EXPECT_EQ(log.texts().front(), "[Server SpawnEntity] validating: entity=, player=7, tile={2, 2}, chunk={0, 0}, "
                                   "local={2, 2}, tile_type=2, generated=true, traversable=true")
        << log.dump();
    // The cow is the caller's, so nobody may hunt it.
    const Entity* cow = get_entity(1);
    ASSERT_NE(cow, nullptr);
    EXPECT_EQ(cow->owner_id, CALLER);
    EXPECT_FALSE(entity_is_huntable(cow));
}

// ---------------------------------------------------------------------------------------------
// Craft orders

class CraftOrders : public Commands {
protected:
    void SetUp() override {
        // The base has to run first: it saves recipe_list before it is replaced below, and it lays
        // the chunk the workshop stands on.
        Commands::SetUp();
        Recipe axe;
        axe.primary_output = type_of<Axe>();
        axe.workshop_type = WORKSHOP_TYPE::WOODWORK;
        axe.inputs[0] = {type_of<Log>(), 2};
        axe.input_count = 1;
        axe.outputs[0] = {type_of<Axe>(), 1};
        axe.output_count = 1;
        // ItemBed's first recipe belongs to no workshop of this world; the second would fit.
        Recipe bed_elsewhere;
        bed_elsewhere.primary_output = type_of<ItemBed>();
        bed_elsewhere.workshop_type = WORKSHOP_TYPE::NONE;
        Recipe bed = bed_elsewhere;
        bed.workshop_type = WORKSHOP_TYPE::WOODWORK;
        // The order matters. The lookup takes the first recipe for an item, so the ItemBed recipe
        // that would fit this workshop sits behind one that does not and must not be reached.
        recipe_list = {axe, bed_elsewhere, bed};
        workshop = add_workshop(51, world_tile(10, 10), CALLER);
    }
    // The state has no BUILDING flag, so the workshop counts as finished; a test that wants a site
    // sets the flag itself.
    Workshop* add_workshop(u64 id, world_tile pos, player_id owner) {
        Workshop* added = test_support::add_test_block<Workshop>(chunk, id, pos, owner);
        added->type = WORKSHOP_TYPE::WOODWORK;
        added->workshopstate = WORKSHOP_STATE::IDLE;
        return added;
    }
    // Sends the arguments in the order the command reads them: workshop id, tile, order type, item
    // and amount. Type and item are raw bytes so that values outside the enums can be sent as
    // well.
    void order(block_id at, world_tile tile, u8 type, u8 item, s32 amount) {
        call(RPC_CLIENT_ID::CRAFT_ORDER, at, tile, type, item, amount);
    }
    Workshop* workshop = nullptr;
};

constexpr u8 MANY = u8(CRAFT_ORDER_TYPE::MANY);
constexpr u8 INFINITE = u8(CRAFT_ORDER_TYPE::INFINITE);
constexpr u8 AXE = u8(ITEM_TYPE::AXE);

TEST_F(CraftOrders, AnOrderIsTakenOnlyForTheCallersBuiltWorkshopWithAFittingRecipe) {
    Workshop* foreign = add_workshop(52, world_tile(12, 10), OTHER);
    Workshop* site = add_workshop(53, world_tile(14, 10), CALLER);
    site->state |= BLOCK_STATE::BUILDING;
    struct Case {
        const char* what;
        block_id at;
        world_tile tile;
        u8 type, item;
        s32 amount;
        s32 stored;  // -1: refused
    };
    // The first three rows are accepted. The third names tile {0, 0}, which is enough because the
    // tile selects the chunk and the id the workshop. The rest break one condition each: the order
    // type, the amount, the item, the recipe, the owner, the building state, the id or the chunk.
    const Case cases[] = {
        {"many", 51, {10, 10}, MANY, AXE, 3, 3},
        {"infinite keeps no amount", 51, {10, 10}, INFINITE, AXE, 5, 0},
        {"another tile of its chunk", 51, {0, 0}, MANY, AXE, 1, 1},
        {"one-shot", 51, {10, 10}, u8(CRAFT_ORDER_TYPE::NONE), AXE, 1, -1},
        {"many of none", 51, {10, 10}, MANY, AXE, 0, -1},
        {"many of fewer", 51, {10, 10}, MANY, AXE, -4, -1},
        {"no such order type", 51, {10, 10}, 3, AXE, 1, -1},
        {"item byte outside the kinds", 51, {10, 10}, MANY, 0, 1, -1},
        {"item byte past the kinds", 51, {10, 10}, MANY, 10, 1, -1},
        {"no recipe", 51, {10, 10}, MANY, u8(ITEM_TYPE::LOG), 1, -1},
        {"first recipe of another workshop type", 51, {10, 10}, MANY, u8(ITEM_TYPE::ITEMBED), 1, -1},
        {"another player's workshop", 52, {12, 10}, MANY, AXE, 1, -1},
        {"a building site", 53, {14, 10}, MANY, AXE, 1, -1},
        {"no such workshop", 54, {10, 10}, MANY, AXE, 1, -1},
        {"another chunk", 51, {40, 10}, MANY, AXE, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Accepted orders stay on the workshop from case to case, so the size is compared with the
        // one before the call and not with a fixed number.
        size_t before = workshop->orders.size();
        order(c.at, c.tile, c.type, c.item, c.amount);
        std::vector<ClientPacket> sent = records();
        if (c.stored < 0) {
            EXPECT_EQ(workshop->orders.size(), before);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(workshop->orders.size(), before + 1);
        const CraftOrder& made = workshop->orders.back();
        EXPECT_EQ(made.amount, c.stored);
        EXPECT_EQ(made.state, CRAFT_ORDER_STATE::NONE);
        EXPECT_EQ(made.item_type, type_of<Axe>());
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_TRUE(sent[0].is_replication(REPLICATION_TYPE::UPSERT, CRAFTORDER));
        // Workshop id, the workshop's own tile, then the 16-byte record.
        EXPECT_EQ(sent[0].bytes.size(), 43u);
        const Bytes& body = sent[0].body;
        EXPECT_EQ(read_le<u64>(body, 0), 51u);
        EXPECT_EQ(read_le<s64>(body, 8), 10);
        EXPECT_EQ(read_le<s64>(body, 16), 10);
        // The record starts at byte 24 of the body; the order's id is at 25, its type at 34, the
        // item at 35 and the amount at 36.
        EXPECT_EQ(read_le<u64>(body, 25), u64(made.id));
        EXPECT_EQ(body[34], c.type);
        EXPECT_EQ(body[35], AXE);
        EXPECT_EQ(read_le<s32>(body, 36), c.stored);
    }
    // The loop watches the caller's workshop alone, so the other two are checked here for orders
    // that should have been refused.
    EXPECT_TRUE(foreign->orders.empty());
    EXPECT_TRUE(site->orders.empty());
}

TEST_F(CraftOrders, AWorkshopHoldsAtMostTheOrdersAClientCanRead) {
    // The list is filled directly to one below the limit, which sends no packets. The first call
    // then takes the last place and the second is refused, so a single packet is expected.
    for (s64 i = 0; i < WORKSHOP_CRAFT_ORDER_LIMIT - 1; ++i)
        workshop->orders.push_back(make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 1));
    order(51, world_tile(10, 10), MANY, AXE, 1);
    EXPECT_EQ(s64(workshop->orders.size()), WORKSHOP_CRAFT_ORDER_LIMIT);
    order(51, world_tile(10, 10), MANY, AXE, 1);
    EXPECT_EQ(s64(workshop->orders.size()), WORKSHOP_CRAFT_ORDER_LIMIT);
    EXPECT_EQ(records().size(), 1u);
}

TEST_F(CraftOrders, RemovingAnOrderMovesTheLastIntoItsPlaceAndSendsItsRemoval) {
    for (s32 amount : {1, 2, 3}) order(51, world_tile(10, 10), MANY, AXE, amount);
    ASSERT_EQ(workshop->orders.size(), 3u);
    // The ids are copied before anything is removed, because an order's position in the list
    // changes when another one goes.
    craftorder_id first = workshop->orders[0].id;
    craftorder_id third = workshop->orders[2].id;
    (void)records();

    Workshop* foreign = add_workshop(52, world_tile(12, 10), OTHER);
    foreign->orders.push_back(make_craftorder(CRAFT_ORDER_TYPE::MANY, type_of<Axe>(), 1));
    // Neither call may remove anything: the first names an order of another player's workshop, the
    // second an id the caller's workshop does not hold.
    call(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, block_id(52), world_tile(12, 10), foreign->orders[0].id);
    call(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, block_id(51), world_tile(10, 10), craftorder_id(999));
    EXPECT_EQ(foreign->orders.size(), 1u);
    EXPECT_TRUE(records().empty());

    // A building site's orders may be removed; the tile may be any of its chunk.
    workshop->state |= BLOCK_STATE::BUILDING;
    call(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, block_id(51), world_tile(1, 1), first);
    ASSERT_EQ(workshop->orders.size(), 2u);
    // The list 1, 2, 3 becomes 3, 2: the last order fills the gap instead of the rest moving up.
    // Code that refers to an order must therefore keep its id, not its index or a pointer.
    EXPECT_EQ(workshop->orders[0].id, third);
    std::vector<ClientPacket> sent = records();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].is_replication(REPLICATION_TYPE::DESTROY, CRAFTORDER));
    // A removal is 3 bytes ahead of the body, then 8 for the workshop, 16 for its tile and 8 for
    // the order's id at byte 24, which makes 35. No record follows, since the order is gone.
    EXPECT_EQ(sent[0].bytes.size(), 35u);
    EXPECT_EQ(read_le<u64>(sent[0].body, 0), 51u);
    EXPECT_EQ(read_le<s64>(sent[0].body, 8), 10);
    EXPECT_EQ(read_le<u64>(sent[0].body, 24), u64(first));
    // Nothing was in progress: no task and no state touched.
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(CraftOrders, RemovingAnOrderInProgressCancelsItsCraftTreeAndGivesBackUsedInputs) {
    order(51, world_tile(10, 10), MANY, AXE, 2);
    CraftOrder* made = &workshop->orders[0];
    // The pointer made leads into the workshop's list and is invalid once the order is removed, so
    // the id is copied for the call below.
    craftorder_id id = made->id;
    Task* craft = nullptr;
    {
        std::lock_guard guard(task_system_mutex);
        craft = add_craft_task(player->task_manager, workshop, made, CALLER);
    }
    ASSERT_NE(craft, nullptr);
    workshop->orders[0].state = CRAFT_ORDER_STATE::INPROGRESS;
    // Mid-cycle: the recipe set, its two Logs used up.
    workshop->active_recipe = recipe_list[0];
    workshop->has_active_recipe = true;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop->craft_progress = 0.5f;
    // This flag is what makes the cancel give inputs back: the recipe's two Logs have left the
    // storage while no axe has been made yet.
    workshop->inputs_consumed = true;
    (void)records();

    call(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, block_id(51), world_tile(10, 10), id);
    EXPECT_EQ(craft->state, TASK_STATE::CANCELLED);
    // Cancelling has to reach the children too, or units would go on fetching inputs for an order
    // that no longer exists.
    for (task_id child : craft->children) EXPECT_EQ(get_task(child)->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.0f);
    EXPECT_TRUE(workshop->orders.empty());
    {
        std::lock_guard lock(item_pools_mutex);
        // The 2 Logs are the recipe's whole input, although the progress stood at one half. They
        // return to the workshop's own slots, which are read under the item pools' mutex.
        EXPECT_EQ(sum_items_of_type_in_storage(&workshop->item_slots, type_of<Log>()), 2);
    }
    // The returned stack is shown, then the order's removal.
    std::vector<ClientPacket> sent = records();
    ASSERT_FALSE(sent.empty());
    // How many packets precede it is left open; what matters is that the order's removal comes
    // last.
    EXPECT_TRUE(sent.back().is_replication(REPLICATION_TYPE::DESTROY, CRAFTORDER));
    EXPECT_EQ(log.count_starting("craft.cancel missing active task"), 0);

    // No craft task left to cancel: the warning, and the workshop is idled all the same.
    order(51, world_tile(10, 10), INFINITE, AXE, 0);
    // The order claims to be in progress with no task behind it, a state that could otherwise keep
    // the workshop CRAFTING for good.
    workshop->orders[0].state = CRAFT_ORDER_STATE::INPROGRESS;
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
    log.clear();
    call(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER, block_id(51), world_tile(10, 10), workshop->orders[0].id);
    EXPECT_EQ(log.count_starting("craft.cancel missing active task workshop=51 order="), 1) << log.dump();
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_TRUE(workshop->orders.empty());
}

TEST_F(CraftOrders, TheCycleSendsTheUpdateOfAnOrderThatStaysAndTheRemovalOfOneUsedUp) {
    order(51, world_tile(10, 10), INFINITE, AXE, 0);
    order(51, world_tile(10, 10), MANY, AXE, 1);
    craftorder_id stays = workshop->orders[0].id;
    craftorder_id used_up = workshop->orders[1].id;
    (void)records();
    // The infinite order has no amount to count down, so it stays and is sent as an UPDATE of 43
    // bytes. The other had an amount of 1, which this cycle uses up, so it is removed and sent as
    // a DESTROY of 35 bytes. Both ids were copied beforehand, as finishing a cycle can change the
    // list.
    finish_craft_order_cycle(workshop, stays);
    finish_craft_order_cycle(workshop, used_up);
    std::vector<ClientPacket> sent = records();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].is_replication(REPLICATION_TYPE::UPDATE, CRAFTORDER));
    EXPECT_EQ(sent[0].bytes.size(), 43u);
    EXPECT_EQ(read_le<u64>(sent[0].body, 25), u64(stays));
    ASSERT_TRUE(sent[1].is_replication(REPLICATION_TYPE::DESTROY, CRAFTORDER));
    EXPECT_EQ(sent[1].bytes.size(), 35u);
    EXPECT_EQ(read_le<u64>(sent[1].body, 24), u64(used_up));
}

}  // namespace
