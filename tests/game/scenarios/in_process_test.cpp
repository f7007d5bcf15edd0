// The debug commands on a real client host in this process: scenarios run through RUN_SERVER_TEST
// on a full tile map, on a changed recipe and against occupied keys; the game-state query's
// replies byte for byte; the world clock command's cases.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <limits>

#include "definitions.h"
#include "engine/frame_clock.h"
#include "game/block/exchange.h"
#include "game/block/wheat.h"
#include "game/cdo.h"
#include "game/contracts.h"
#include "game/entity/brimlet.h"
#include "game/item/axe.h"
#include "game/item/log.h"
#include "game/player.h"
#include "game/recipe.h"
#include "game/scenarios/scenarios.h"
#include "game/server/debug_commands.h"
#include "game/server/server_tests.h"
#include "game/world_clock.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::read_le;

// Sends debug commands over a client connection to a server in the same process, then checks both
// the replies and the world left behind. The fixture builds a fresh world, recipes and scenario
// registry and logs in player 5, whose client makes the calls. run_scenario sends one call and
// collects text events until DONE, so a test can compare a whole transcript and then read globals
// such as tilemap directly. The state query is compared with a snapshot built by hand, and the
// clock command runs through a table of accepted and rejected calls.
constexpr u16 RUN_SERVER_TEST = u16(RPC_CLIENT_ID::RUN_SERVER_TEST);
constexpr u16 TEST_EVENT = u16(RPC_SERVER_ID::TEST_EVENT);

struct TestEvent {
    u64 request = 0;
    u8 kind = 0;
    std::string line;
    s32 passed = 0;
    s32 failed = 0;
};

// The body has no padding: request at 0, kind at 8, the s64 text length at 9, the text from 17,
// and the two s32 counts straight after it. With a line of 5 bytes, passed is read at 22 and
// failed at 26.
TestEvent decode_test_event(const ClientPacket& packet) {
    TestEvent event;
    event.request = read_le<u64>(packet.body, 0);
    event.kind = packet.body[8];
    s64 length = read_le<s64>(packet.body, 9);
    event.line.assign(reinterpret_cast<const char*>(packet.body.data()) + 17, size_t(length));
    event.passed = read_le<s32>(packet.body, 17 + size_t(length));
    event.failed = read_le<s32>(packet.body, 21 + size_t(length));
    return event;
}

// The lines of one run up to its DONE, and the DONE.
struct ScenarioRun {
    std::vector<std::string> lines;
    TestEvent done;
    // Stays false when the wait ran out before DONE. The counts in done are then just default
    // zeros, so tests assert this flag before reading them.
    bool finished = false;
};

// Runs one scenario by name and blocks until its DONE. The 5 seconds apply to the gap before the
// next event, not to the run as a whole. Every run sends the same call id 3 and last argument 77,
// so events of two runs are told apart by order alone: read one run to its DONE before starting
// the next.
ScenarioRun run_scenario(ProtocolClient& client, const std::string& name) {
    ScenarioRun run;
    EXPECT_TRUE(client.rpc(RUN_SERVER_TEST, u64(3), name, u64(77)));
    for (;;) {
        std::optional<ClientPacket> packet = client.wait_for_event(TEST_EVENT, 5s);
        if (!packet) return run;
        EXPECT_EQ(packet->channel, 1);
        TestEvent event = decode_test_event(*packet);
        if (event.kind == u8(TEST_EVENT_KIND::DONE)) {
            run.done = event;
            run.finished = true;
            return run;
        }
        run.lines.push_back(event.line);
    }
}

class DebugWorld : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::enter_program_directory("scenarios_test");
        std::filesystem::create_directories("data/CDO");
        install_project_logger(context);
        test_support::reset_test_world();
        register_item_cdos();
        init_recipes();
        test_registry.clear();
        register_server_tests();
        debug_commands_enabled = true;
        client = server.logged_in_client(5);
        // A fatal failure here makes gtest skip the test body but still run TearDown, so the
        // bodies can use client without checking it.
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        debug_commands_enabled = false;
        test_registry.clear();
        client.reset();
        test_support::reset_test_world();
        // The axe test edits a recipe in place in the global list; building the recipes anew keeps
        // that change out of later tests.
        init_recipes();
        context = saved_;
    }
    // Copied when the fixture is constructed, before SetUp installs a logger in context, so
    // TearDown can restore what was there outside the test.
    Context saved_ = context;
    test_support::InProcessServer server;
    std::unique_ptr<ProtocolClient> client;
};

TEST_F(DebugWorld, AFullTileMapFailsTheChunkScenariosAndLeavesTheMap) {
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; ++i)
        ASSERT_TRUE(init_chunk(chunk_key(i, 40))) << i;
    // Taken once the map is full. If it is unchanged at the end, the two runs used up no serial
    // for chunks they could not place.
    const u64 serial = tilemap.next_generation_serial;

    ScenarioRun path = run_scenario(*client, "pathfinding_hierarchy");
    ASSERT_TRUE(path.finished);
    // The split follows from having no chunks to work on: the checks that want a path fail, while
    // those that want blocked centers, a missing chunk or no route are met just as well without
    // any.
    EXPECT_EQ(path.done.passed, 4);
    EXPECT_EQ(path.done.failed, 4);
    const std::vector<std::string> expected = {
        "[Info] ==== RUN pathfinding_hierarchy (server) ====\n",
        "[Info] [FAIL] same-chunk path still uses direct tile A*\n",
        "[Info] [FAIL] adjacent chunks route through a valid edge portal\n",
        "[Info] [PASS] synthetic chunk centers are blocked\n",
        "[Info] [FAIL] blocked centers with valid edge portal still succeed\n",
        "[Info] [PASS] missing chunk between start/end fails quickly\n",
        "[Info] [PASS] missing chunk path search does not create chunks\n",
        "[Info] [FAIL] multi-chunk generated corridor succeeds\n",
        "[Info] [PASS] fully blocked edge between generated chunks makes chunk route fail\n",
        "[Info] ==== pathfinding_hierarchy FAILED (4 passed, 4 failed) ====\n"};
    EXPECT_EQ(path.lines, expected);

    ScenarioRun storage = run_scenario(*client, "chunk_storage");
    ASSERT_TRUE(storage.finished);
    // One failure is counted without a [FAIL] line to name it, so the transcript is just the
    // opening and closing lines.
    EXPECT_EQ(storage.done.passed, 0);
    EXPECT_EQ(storage.done.failed, 1);
    EXPECT_EQ(storage.lines, (std::vector<std::string>{"[Info] ==== RUN chunk_storage (server) ====\n",
                                                       "[Info] ==== chunk_storage FAILED (0 passed, 1 failed) ====\n"}));
    EXPECT_EQ(s64(tilemap.chunk_table.size()), TILEMAP_CHUNK_LIMIT);
    EXPECT_EQ(tilemap.next_generation_serial, serial);
}

TEST_F(DebugWorld, AnAxeOfThreeLogsFailsOnlyTheRecipeCheck) {
    for (Recipe& recipe : recipe_list)
        if (recipe.primary_output == type_of<Axe>()) recipe.inputs[0].amount = 3;
    ScenarioRun run = run_scenario(*client, "handheld_tool");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.done.passed, 8);
    EXPECT_EQ(run.done.failed, 1);
    // Opening line, nine checks and closing line make 11. Index 0 is the opening line, so index 8
    // is the eighth check, and index 9 is a check that still passes after the failed one.
    ASSERT_EQ(run.lines.size(), 11u);
    EXPECT_EQ(run.lines[8], "[Info] [FAIL] Axe recipe costs two Logs\n");
    EXPECT_EQ(run.lines[10], "[Info] ==== handheld_tool FAILED (8 passed, 1 failed) ====\n");
}

TEST_F(DebugWorld, OccupiedKeysAndIdsAreRefusedWithoutTouchingThem) {
    ChunkGroup& group = test_support::activate_group(2);
    Chunk* held = test_support::add_test_chunk(chunk_key(9108, -9100), &group, ChunkGenerationState::READY,
                                               TILE_TYPE::WATER);
    // One grass tile in a chunk of water: refilling the chunk with a single tile type would show
    // in tile 5 or tile 6 below.
    held->tiles[5] = TILE_TYPE::GRASS;
    const u64 held_serial = held->generation_serial;
    Chunk* generating = test_support::add_test_chunk(chunk_key(9050, -9000), nullptr,
                                                     ChunkGenerationState::GENERATING_TILES, TILE_TYPE::NONE);
    const u64 serial = tilemap.next_generation_serial;
    Player account;
    // 910102 is taken and 910101 is left free. Finding 910101 still absent at the end shows that
    // the refused run left no player of its own there.
    account.id = player_id(910102);
    account.username = "a real account";
    Player* stored = put_player(account);
    player_contract_persistence_enabled = true;

    struct Refusal {
        const char* name;
        const char* check;
    };
    for (Refusal refusal : {Refusal{"chunk_storage", "scenario chunk keys are free"},
                            Refusal{"pathfinding_hierarchy", "scenario chunk keys are free"},
                            Refusal{"player_contracts", "contract test player ids are free"}}) {
        ScenarioRun run = run_scenario(*client, refusal.name);
        ASSERT_TRUE(run.finished) << refusal.name;
        EXPECT_EQ(run.done.passed, 0) << refusal.name;
        EXPECT_EQ(run.done.failed, 1) << refusal.name;
        EXPECT_EQ(run.lines, (std::vector<std::string>{
                                 format("[Info] ==== RUN % (server) ====\n", refusal.name),
                                 format("[Info] [FAIL] %\n", refusal.check),
                                 format("[Info] ==== % FAILED (0 passed, 1 failed) ====\n", refusal.name)}));
    }
    EXPECT_EQ(get_chunk(chunk_key(9108, -9100)), held);
    EXPECT_EQ(held->generation_state, ChunkGenerationState::READY);
    EXPECT_EQ(held->generation_serial, held_serial);
    EXPECT_EQ(held->tiles[5], TILE_TYPE::GRASS);
    EXPECT_EQ(held->tiles[6], TILE_TYPE::WATER);
    EXPECT_EQ(get_chunk(chunk_key(9050, -9000)), generating);
    EXPECT_EQ(generating->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(tilemap.next_generation_serial, serial);
    EXPECT_EQ(get_player(player_id(910102)), stored);
    EXPECT_EQ(stored->username, "a real account");
    EXPECT_EQ(get_player(player_id(910101)), nullptr);
    EXPECT_TRUE(player_contract_persistence_enabled);
}

TEST_F(DebugWorld, TheContractScenarioLeavesThePlayersAndContractsWhereTheyWere) {
    // The address is compared again after both runs. Player 6 is added after this one, so
    // put_player has to leave existing records where they are.
    Player* caller = get_player(player_id(5));
    ASSERT_TRUE(caller);
    Player other;
    other.id = player_id(6);
    Player* second = put_player(other);
    player_contracts_by_id.clear();
    // Inserted in ascending order. The ids read back at the end must have the same order, so
    // taking out a scenario contract may not reshuffle the others.
    for (u64 id : {41, 42, 43}) {
        PlayerContract contract;
        contract.id = player_contract_id(id);
        contract.liege_id = player_id(5);
        contract.vassal_id = player_id(6);
        contract.status = CONTRACT_STATUS::BROKEN;
        player_contracts_by_id.insert(contract);
    }
    player_contract_persistence_enabled = true;

    // The second run starts from whatever the first one left, so a leftover player or contract
    // would turn up in the checks below.
    for (int run = 0; run < 2; ++run) {
        ScenarioRun result = run_scenario(*client, "player_contracts");
        ASSERT_TRUE(result.finished);
    }
    EXPECT_EQ(player_count(), 2);
    EXPECT_EQ(players.records.size(), 2u);
    EXPECT_EQ(get_player(player_id(5)), caller);
    EXPECT_EQ(get_player(player_id(6)), second);
    for (u64 id : CONTRACT_SCENARIO_PLAYER_IDS) EXPECT_EQ(get_player(player_id(id)), nullptr);
    std::vector<u64> order;
    for (const PlayerContract& contract : player_contracts_by_id.all()) order.push_back(u64(contract.id));
    EXPECT_EQ(order, (std::vector<u64>{41, 42, 43}));
    EXPECT_TRUE(player_contract_persistence_enabled);
    // Only the player added last is ever taken out.
    EXPECT_FALSE(remove_last_player(player_id(5)));
    EXPECT_EQ(get_player(player_id(5)), caller);
    player_contracts_by_id.clear();
}

// ---------------------------------------------------------------------------------------------
// The game-state query

Bytes query_bytes(world_tile a, world_tile b, u64 owner) {
    // Wire order is type, corner a, corner b, owner. The corners go out exactly as given, even
    // when a is the larger one; sorting them out is the server's work.
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_QUERY_GAME_STATE);
    packet_write(packet, a);
    packet_write(packet, b);
    packet_write(packet, owner);
    return test_support::packet_bytes(packet);
}

// One type byte, then the snapshot's memory as it stands: 1 + 4992 = 4993 bytes. The comparison
// thus covers unused entries too, not just those within the counts.
Bytes snapshot_reply(const DebugGameStateSnapshot& snapshot) {
    Bytes bytes(1 + sizeof snapshot);
    bytes[0] = u8(PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT);
    std::memcpy(bytes.data() + 1, &snapshot, sizeof snapshot);
    return bytes;
}

// Copies at most 31 bytes and writes no terminator, so the name must be zeroed first, as the {} in
// the item entries below does. "Log" sets three bytes and leaves the rest at zero.
void set_name(DebugItemEntry& entry, std::string_view name) {
    std::memcpy(entry.item_name, name.data(), std::min(name.size(), size_t(31)));
}

TEST_F(DebugWorld, TheGameStateQueryAnswersItsFixedSummary) {
    static_assert(sizeof(DebugGameStateSnapshot) == 4992);
    ChunkGroup& group = test_support::activate_group(1);
    ChunkGroup& other = test_support::activate_group(3);
    Chunk* chunk = test_support::add_test_chunk(chunk_key(0, 0), &group);
    Chunk* far = test_support::add_test_chunk(chunk_key(3, 0), &other);
    // 70 wheat fields in row 2 of chunk (0, 0), x 0..31 and 2 more rows; one destroyed at (0, 5).
    for (s64 i = 0; i < 70; ++i) {
        // There are six more fields than the 64 the reply holds. i = 33 lands on (1, 3); i = 64 to
        // 69 fill (0, 4) to (5, 4), and those are left out.
        Wheat* wheat = test_support::add_test_block<Wheat>(chunk, u64(1000 + i), world_tile(i % 32, 2 + i / 32));
        wheat->wheatstate = WHEAT_STATE(1 + i % 3);
    }
    Wheat* dead = test_support::add_test_block<Wheat>(chunk, 2000, world_tile(0, 5));
    dead->state |= BLOCK_STATE::DESTROYED;
    // Five live exchanges for four places in the reply: (100, 10) is the one left out. x starts at
    // 96 because chunk (3, 0) begins there, 3 * 32.
    for (s64 i = 0; i < 5; ++i) test_support::add_test_block<Exchange>(far, u64(3000 + i), world_tile(96 + i, 10));
    Exchange* gone = test_support::add_test_block<Exchange>(far, 3009, world_tile(100, 11));
    gone->state |= BLOCK_STATE::DESTROYED;
    // Stacks of owner 9 in two groups; states NONE, RESERVED, DESTROYED_AND_RESERVED; one of owner 8.
    auto stack = [](ChunkGroup& g, u64 id, u64 owner, Type kind, s64 count, ITEM_STATE state) {
        ItemStack s;
        s.id = id;
        s.owner_id = owner;
        s.item_type = kind;
        s.count = count;
        s.state = state;
        g.item_pool.stacks.push_back(s);
    };
    // Owner 9 ends up with 12 Logs and 2 Axes: stack 2 belongs to owner 8, stack 3 is destroyed,
    // and stack 4 counts although it is reserved.
    stack(group, 1, 9, type_of<Log>(), 12, ITEM_STATE::NONE);
    stack(group, 2, 8, type_of<Log>(), 3, ITEM_STATE::NONE);
    stack(group, 3, 9, type_of<Axe>(), 1, ITEM_STATE::DESTROYED_AND_RESERVED);
    stack(other, 4, 9, type_of<Axe>(), 2, ITEM_STATE::RESERVED);
    // Units: one at tile (1, 2) destroyed, one at (20, 20) working, one far away.
    auto unit = [](ChunkGroup& g, u64 id, world_pos p, BRIMLET_STATE state, bool destroyed) {
        Brimlet b;
        b.id = id;
        b.p = p;
        b.state = state;
        if (destroyed) b.lifecycle_state |= ENTITY_STATE::DESTROYED;
        (void)entity_storage_add(g.entities, b);
    };
    // Shares tile (1, 2) with a wheat field. Unlike wheat and exchanges, a destroyed unit is still
    // expected in the reply.
    unit(group, 50, world_pos(40, 80), BRIMLET_STATE::IDLE, true);
    unit(group, 51, world_pos(650, 650), BRIMLET_STATE(3), false);
    unit(other, 52, world_pos(5000, 5000), BRIMLET_STATE::IDLE, false);

    DebugGameStateSnapshot everything;
    everything.wheat_count = 64;
    for (s64 i = 0; i < 64; ++i) everything.wheats[i] = {i % 32, 2 + i / 32, 1 + i % 3};
    everything.item_count = 2;
    everything.items[0] = {9, 12, {}};
    set_name(everything.items[0], "Log");
    everything.items[1] = {9, 2, {}};
    set_name(everything.items[1], "Axe");
    everything.brimlet_count = 3;
    everything.brimlets[0] = {50, s64(BRIMLET_STATE::IDLE)};
    everything.brimlets[1] = {51, 3};
    everything.brimlets[2] = {52, s64(BRIMLET_STATE::IDLE)};
    everything.exchange_count = 4;
    for (s64 i = 0; i < 4; ++i) everything.exchanges[i] = {u64(3000 + i), 96 + i, 10};

    DebugGameStateSnapshot one_tile;  // (1, 2): one wheat field and the destroyed unit
    one_tile.wheat_count = 1;
    one_tile.wheats[0] = {1, 2, 2};
    one_tile.brimlet_count = 1;
    one_tile.brimlets[0] = everything.brimlets[0];

    const DebugGameStateSnapshot nothing;

    // With these corners the width hi - lo does not fit an s64, and walking the area tile by tile
    // would not end within the 5 second wait.
    const s64 lo = std::numeric_limits<s64>::min();
    const s64 hi = std::numeric_limits<s64>::max();
    struct Query {
        const char* what;
        world_tile a, b;
        u64 owner;
        const DebugGameStateSnapshot* expected;
    };
    const Query queries[] = {
        {"extreme corners", world_tile(lo, lo), world_tile(hi, hi), 9, &everything},
        {"extreme corners, larger first", world_tile(hi, hi), world_tile(lo, lo), 9, &everything},
        {"one tile, an owner without stacks", world_tile(1, 2), world_tile(1, 2), 7, &one_tile},
        {"an area with nothing", world_tile(-50, -50), world_tile(-40, -40), 7, &nothing},
        {"a destroyed wheat field alone", world_tile(0, 5), world_tile(0, 5), 7, &nothing},
        {"a destroyed exchange alone", world_tile(100, 11), world_tile(100, 11), 7, &nothing},
    };
    // Connected but not logged in. It asks the same questions as player 5's client and must get
    // the same bytes.
    auto stranger = server.client();
    ASSERT_TRUE(stranger->connect(server.port()));
    for (const Query& q : queries) {
        for (ProtocolClient* asker : {client.get(), stranger.get()}) {
            ASSERT_TRUE(asker->send_raw(query_bytes(q.a, q.b, q.owner)));
            std::optional<ClientPacket> reply = asker->wait_for(
                [](const ClientPacket& p) { return p.type == PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT; }, 5s);
            ASSERT_TRUE(reply) << q.what;
            EXPECT_EQ(reply->channel, 0);
            EXPECT_EQ(reply->bytes, snapshot_reply(*q.expected)) << q.what;
        }
    }

    // Truncated: no reply, only the command loop's line.
    test_support::LogCapture log;
    // One byte short: the last byte of the owner is missing. The 300 ms drain also gives the
    // server time to log before the warnings are read.
    Bytes truncated = query_bytes(world_tile(0, 0), world_tile(1, 1), 9);
    truncated.pop_back();
    ASSERT_TRUE(stranger->send_raw(truncated));
    EXPECT_TRUE(stranger->drain(300ms).empty());
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Dropped malformed packet of type DEBUG_QUERY_GAME_STATE."});
}

// ---------------------------------------------------------------------------------------------
// The world clock command

TEST_F(DebugWorld, SetWorldClockCases) {
    auto second = server.logged_in_client(6);
    ASSERT_TRUE(second);
    constexpr u16 SET_CLOCK = u16(RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK);
    constexpr u16 CLOCK = u16(RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT);
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    struct ClockCase {
        const char* what;
        f64 stored;
        f64 phase, rate;
        bool accepted;
        f64 elapsed;  // after an accepted call
        const char* warning;
    };
    // An accepted phase replaces the time of day and keeps the day. Stored 177800 is two days
    // (172800) plus 5000; phase 86400 wraps to 0, giving 172800 and not the next midnight, 259200.
    // Stored -500 counts as day 0, so phase 3600 gives 3600, where rounding down to day -1 would
    // give -82800. Rates 0 and 10 pass, -1 and 10.5 do not. The last row has a bad phase and a bad
    // rate, and its warning names the phase because that is checked first.
    const ClockCase cases[] = {
        {"phase 86400 on day 3 is midnight of that day", 2 * 86400.0 + 5000, 86400, 2, true, 2 * 86400.0, nullptr},
        {"phase 0 and rate 0 stand still at midnight", 3 * 86400.0 + 100, 0, 0, true, 3 * 86400.0, nullptr},
        {"rate 10 is accepted", 500, 43200, 10, true, 43200, nullptr},
        {"a negative stored elapsed counts as day 0", -500, 3600, 1, true, 3600, nullptr},
        {"rate 10.5", 500, 100, 10.5, false, 0, "Rejected debug world-clock rate 10.5 from player 5."},
        {"rate -1", 500, 100, -1, false, 0, "Rejected debug world-clock rate -1 from player 5."},
        {"rate NaN", 500, 100, nan, false, 0, "Rejected debug world-clock rate nan from player 5."},
        {"phase NaN", 500, nan, 1, false, 0, "Rejected debug world-clock phase nan from player 5."},
        {"phase first", 500, 86400.5, -1, false, 0, "Rejected debug world-clock phase 86400.5 from player 5."},
    };
    u64 call = 100;
    for (const ClockCase& c : cases) {
        world_clock = WorldClock{c.stored, 1.0};
        // Uptime is set apart from the last broadcast's 0, so finding 1234.5 there later shows
        // that the command recorded its own broadcast.
        server_uptime = 1234.5;
        world_clock_last_broadcast_uptime = 0;
        test_support::LogCapture log;
        ASSERT_TRUE(client->rpc(SET_CLOCK, ++call, c.phase, c.rate));
        if (c.accepted) {
            for (ProtocolClient* receiver : {client.get(), second.get()}) {
                std::optional<ClientPacket> snapshot = receiver->wait_for_event(CLOCK, 5s);
                ASSERT_TRUE(snapshot) << c.what;
                EXPECT_EQ(snapshot->bytes.size(), 27u);
                EXPECT_EQ(snapshot->call_id, call) << c.what;
                EXPECT_EQ(read_le<f64>(snapshot->body, 0), c.elapsed) << c.what;
                EXPECT_EQ(read_le<f64>(snapshot->body, 8), c.rate) << c.what;
            }
            EXPECT_EQ(world_clock.elapsed_game_seconds, c.elapsed) << c.what;
            EXPECT_EQ(world_clock.rate, c.rate) << c.what;
            EXPECT_EQ(world_clock_last_broadcast_uptime, 1234.5) << c.what;
            EXPECT_TRUE(log.warnings().empty()) << c.what;
        } else {
            // Waiting 200 ms on both clients checks for silence and also gives the server time to
            // handle the call before the clock and log are read.
            for (ProtocolClient* receiver : {client.get(), second.get()})
                EXPECT_FALSE(receiver->wait_for_event(CLOCK, 200ms)) << c.what;
            EXPECT_EQ(world_clock.elapsed_game_seconds, c.stored) << c.what;
            EXPECT_EQ(world_clock.rate, 1.0) << c.what;
            EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning}) << c.what;
        }
    }
    // The clock is a global and the last case leaves its stored value in it, so it goes back to
    // the default here.
    world_clock = WorldClock{};
}

}  // namespace
