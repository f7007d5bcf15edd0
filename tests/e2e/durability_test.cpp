// Durability through the binary: the server is killed (SIGKILL) at moments where rows are being
// written, and whatever the database holds afterwards must come back on the next start exactly
// once: the rows of the chunks around two players' homes are what their snapshots show, no id
// is live twice, each player keeps one worker unit and the starting bundle, and the task rows
// stored by hand for the seeded account come back queued and unassigned. A clean stop at the end
// keeps every row.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/format.h"
#include "game/coordinates.h"
#include "game/object_kinds.h"
#include "game/record_codecs.h"
#include "game/rpc_table.h"
#include "tests/support/protocol_client.h"
#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::ProtocolClient;
using test_support::read_le;
using test_support::ServerProcess;

namespace {

constexpr u16 EVENT_CHUNK_READY = u16(RPC_SERVER_ID::CHUNK_READY);
constexpr u16 EVENT_CAMERA = u16(RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT);
constexpr u16 SUBSCRIBE_CHUNK = u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK);
constexpr u8 ENTITY = u8(OBJECT_TYPE::ENTITY);
constexpr u8 BLOCK = u8(OBJECT_TYPE::BLOCK);
constexpr u8 ITEM = u8(OBJECT_TYPE::ITEM);
// The call ids of a ring's subscriptions: this, plus 0..8.
constexpr u64 RING_CALL_BASE = 100;

// The hand-made task rows: a unit row that no live unit has (stored deleted, so that the
// foreign key holds), two roots and a child that the unit was running.
constexpr u64 GONE_UNIT = 7000000;
constexpr u64 ROOT_A = 7000001;
constexpr u64 ROOT_B = 7000002;
constexpr u64 CHILD = 7000003;
// id, parent, state, unit, order index, one line each, in id order.
const std::string TASKS_AS_SEEDED = format("%,,1,,0\n%,,1,,1\n%,%,3,%,0", ROOT_A, ROOT_B, CHILD, ROOT_A, GONE_UNIT);
const std::string TASKS_REQUEUED = format("%,,1,,0\n%,,1,,1\n%,%,1,,0", ROOT_A, ROOT_B, CHILD, ROOT_A);
const std::string TASK_ROWS_SQL =
    "SELECT coalesce(string_agg(concat_ws(',', id, coalesce(parent_id::text, ''), state, "
    "coalesce(assigned_brimlet_id::text, ''), order_index), E'\\n' ORDER BY id), '') FROM tasks";

bool start(ServerProcess& server, const test_support::TestDatabase& db, int port) {
    return server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}) &&
           server.wait_for_line("heartbeat frame=", 30s);
}

std::set<u64> id_set(const std::string& text) {
    std::set<u64> ids;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) ids.insert(std::stoull(item));
    return ids;
}

std::string ids_text(const std::set<u64>& ids) {
    std::string out;
    for (u64 id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// The stored rows of the 3x3 chunks around a home.
struct RingRows {
    std::set<u64> entities, blocks, stacks;
};

RingRows ring_rows(const test_support::TestDatabase& db, s64 cx, s64 cy) {
    // Entities stand at world positions (32 per tile, 32 tiles per chunk), blocks and ground
    // slots on tiles; a carried stack goes with its carrier.
    std::string entities = format(
        "SELECT id FROM entities WHERE NOT deleted AND floor(x / 1024.0) BETWEEN % AND % AND floor(y / 1024.0) "
        "BETWEEN % AND %",
        cx - 1, cx + 1, cy - 1, cy + 1);
    RingRows rows;
    rows.entities =
        id_set(db.query_value(format("SELECT coalesce(string_agg(id::text, ','), '') FROM (%) e", entities)));
    rows.blocks = id_set(db.query_value(
        format("SELECT coalesce(string_agg(id::text, ','), '') FROM blocks WHERE NOT deleted AND floor(x / 32.0) "
               "BETWEEN % AND % AND floor(y / 32.0) BETWEEN % AND %",
               cx - 1, cx + 1, cy - 1, cy + 1)));
    rows.stacks = id_set(db.query_value(
        format("SELECT coalesce(string_agg(s.id::text, ','), '') FROM item_stacks s JOIN item_slots l ON l.stack_id = "
               "s.id WHERE (l.owner_kind = 1 AND floor(l.x / 32.0) BETWEEN % AND % AND floor(l.y / 32.0) BETWEEN % AND "
               "%) OR (l.owner_kind = 3 AND l.owner_key IN (%))",
               cx - 1, cx + 1, cy - 1, cy + 1, entities)));
    return rows;
}

// The ids of the block records of an UPSERT/BLOCK body (kind byte and record, repeated), read
// with the server's own codecs; false when a record does not read.
bool block_ids_in(const Bytes& body, std::vector<u64>& ids) {
    Packet packet;
    packet.data = const_cast<u8*>(body.data());
    packet.count = s64(body.size());
    packet.capacity = s64(body.size());
    while (packet.cursor < packet.capacity) {
        u8 kind = 0;
        if (!packet_read(packet, &kind)) return false;
        bool read = false;
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            if (read || ClassKind<K>::kind != kind) return;
            K block;
            if (packet_read(packet, &block)) {
                ids.push_back(u64(block.id));
                read = true;
            }
        });
        if (!read) return false;
    }
    return true;
}

// What one player's client saw of the ring's snapshots.
struct RingView {
    std::map<u64, int> entities, blocks, stacks;  // id -> times seen
    std::vector<u64> own_units;                   // worker units of the player
    std::vector<std::pair<u8, s64>> own_stacks;   // (item family, count) owned by the player
    bool ok = false;
    std::string ready;  // the CHUNK_READY events that came: key and call id
};

struct Client {
    std::string name;
    std::unique_ptr<ProtocolClient> client = std::make_unique<ProtocolClient>();
    u64 id = 0;
};

// Connects and logs in; the player id from the reply.
::testing::AssertionResult log_in(Client& player, int port) {
    if (!player.client->connect(port)) return ::testing::AssertionFailure() << player.name << ": no connection";
    if (!player.client->login(player.name)) return ::testing::AssertionFailure() << player.name << ": login not sent";
    std::optional<ClientPacket> reply =
        player.client->wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    if (!reply || reply->login_result != u8(LOGIN_RESULT::OK))
        return ::testing::AssertionFailure() << player.name << ": no OK reply";
    player.id = reply->login_player;
    return ::testing::AssertionSuccess();
}

bool is_own_unit(const ClientPacket& packet, u64 player) {
    return packet.is_replication(REPLICATION_TYPE::UPSERT, ENTITY) && packet.body[0] == u8(ENTITY_TYPE::BRIMLET) &&
           read_le<u64>(packet.body, 11) == player;
}

// Waits for the home's CHUNK_READY of the login and, when its snapshot had no unit of the
// player (a kill came before the starting state was written), for the camera event that ends
// the starting state's issue, so that none of its records falls among a later snapshot's.
bool wait_home_ready(Client& player) {
    if (!player.client->wait_for([](const ClientPacket& p) { return p.is_event(EVENT_CHUNK_READY) && p.call_id == 0; },
                                 60s))
        return false;
    for (const ClientPacket& packet : player.client->skipped)
        if (is_own_unit(packet, player.id)) return true;
    for (const ClientPacket& packet : player.client->skipped)
        if (packet.is_event(EVENT_CAMERA)) return true;
    return bool(player.client->wait_for_event(EVENT_CAMERA, 30s));
}

void subscribe_ring(Client& player, s64 cx, s64 cy) {
    u64 call = RING_CALL_BASE;
    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx)
            (void)player.client->rpc(SUBSCRIBE_CHUNK, call++, chunk_key(cx + dx, cy + dy));
}

// Subscribes to the ring and reads until its nine CHUNK_READY events have come (60 s at most).
RingView view_ring(Client& player, s64 cx, s64 cy) {
    RingView view;
    player.client->skipped.clear();
    subscribe_ring(player, cx, cy);
    // A chunk that has to hydrate first is acknowledged when it is ready, under no call id:
    // the ring is complete when each of its chunks has had its CHUNK_READY.
    std::set<std::pair<s64, s64>> ready;
    std::vector<ClientPacket> packets;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (ready.size() < 9 && std::chrono::steady_clock::now() < until) {
        std::optional<ClientPacket> packet = player.client->next(1s);
        if (!packet) continue;
        if (packet->is_event(EVENT_CHUNK_READY)) {
            s64 x = read_le<s64>(packet->body, 0), y = read_le<s64>(packet->body, 8);
            if (std::abs(x - cx) <= 1 && std::abs(y - cy) <= 1) ready.emplace(x, y);
            view.ready += format("{%, %}#% ", x, y, packet->call_id);
        } else {
            packets.push_back(*packet);
        }
    }
    if (ready.size() < 9) return view;
    view.ok = true;
    for (const ClientPacket& packet : packets) {
        if (packet.is_replication(REPLICATION_TYPE::UPSERT, ENTITY)) {
            u64 id = read_le<u64>(packet.body, 3);
            ++view.entities[id];
            if (packet.body[0] == u8(ENTITY_TYPE::BRIMLET) && read_le<u64>(packet.body, 11) == player.id)
                view.own_units.push_back(id);
        } else if (packet.is_replication(REPLICATION_TYPE::UPSERT, ITEM)) {
            ++view.stacks[read_le<u64>(packet.body, 1)];
            if (read_le<u64>(packet.body, 9) == player.id)
                view.own_stacks.emplace_back(packet.body[17], read_le<s64>(packet.body, 18));
        } else if (packet.is_replication(REPLICATION_TYPE::UPSERT, BLOCK)) {
            std::vector<u64> ids;
            EXPECT_TRUE(block_ids_in(packet.body, ids)) << "a block record did not read";
            for (u64 id : ids) ++view.blocks[id];
        }
    }
    return view;
}

// Every stored row in the snapshots exactly once; no id twice.
void expect_rows_seen_once(const std::set<u64>& rows, const std::map<u64, int>& seen, const char* what) {
    std::set<u64> missing, twice;
    for (u64 id : rows) {
        auto found = seen.find(id);
        if (found == seen.end()) missing.insert(id);
    }
    for (const auto& [id, times] : seen)
        if (times != 1) twice.insert(id);
    EXPECT_TRUE(missing.empty()) << what << " stored but not in the snapshots: " << ids_text(missing);
    EXPECT_TRUE(twice.empty()) << what << " in the snapshots more than once: " << ids_text(twice);
}

struct Home {
    s64 x = 0, y = 0;
};

Home home_of(const test_support::TestDatabase& db, u64 player) {
    Home home;
    std::string text =
        db.query_value(format("SELECT concat_ws(',', x, y) FROM chunk_claims WHERE owner_id = %", player));
    if (size_t comma = text.find(','); comma != std::string::npos) {
        home.x = std::stoll(text.substr(0, comma));
        home.y = std::stoll(text.substr(comma + 1));
    }
    return home;
}

// The player's starting state as rows: live worker units, Gold and Axe stacks.
std::string starter_rows_sql(u64 player) {
    return format(
        "SELECT concat_ws(',', (SELECT count(*) FROM entities e JOIN entity_types t ON t.id = e.entity_type WHERE "
        "t.name = 'Brimlet' AND NOT e.deleted AND e.owner_id = %), (SELECT coalesce(string_agg(s.count::text, '+'), "
        "'') FROM item_stacks s JOIN item_types t ON t.id = s.item_type WHERE t.name = 'Gold' AND s.owner_id = %), "
        "(SELECT coalesce(string_agg(s.count::text, '+'), '') FROM item_stacks s JOIN item_types t ON t.id = "
        "s.item_type WHERE t.name = 'Axe' AND s.owner_id = %))",
        player, player, player);
}

// Waits (bounded) until the query gives `value` (or, with `equal` false, anything else).
bool poll_db(const test_support::TestDatabase& db, const std::string& sql, const std::string& value, bool equal,
             std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if ((db.query_value(sql) == value) == equal) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A restart on the same database after a kill: the rows of both rings are the expectation; the
// logins and subscriptions show each of them once, the starting state and the requeued tasks.
void expect_restart_shows_the_rows(ServerProcess& server, const test_support::TestDatabase& db, int port,
                                   std::vector<Client>& players, const char* moment) {
    SCOPED_TRACE(moment);
    EXPECT_TRUE(server.wait_for_line("Loaded 3 active tasks from the database (0 skipped, 0 requeued).", 1s))
        << test_support::joined(test_support::lines_containing(server, "tasks"));
    EXPECT_EQ(db.query_value(TASK_ROWS_SQL), TASKS_REQUEUED);
    // The homes are far apart: an id in both rings would be live twice.
    std::map<u64, int> both_entities, both_blocks, both_stacks;
    for (Client& player : players) {
        SCOPED_TRACE(player.name);
        u64 before = player.id;
        player.client = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(log_in(player, port));
        EXPECT_EQ(player.id, before);
        ASSERT_TRUE(wait_home_ready(player)) << server.stdout_text();
        Home home = home_of(db, player.id);
        RingRows rows = ring_rows(db, home.x, home.y);
        RingView view = view_ring(player, home.x, home.y);
        ASSERT_TRUE(view.ok) << "the ring's snapshots did not all come: " << view.ready << "\n"
                             << test_support::joined(test_support::lines_containing(server, "chunk"));
        expect_rows_seen_once(rows.entities, view.entities, "entities");
        expect_rows_seen_once(rows.blocks, view.blocks, "blocks");
        expect_rows_seen_once(rows.stacks, view.stacks, "stacks");
        for (const auto& [id, times] : view.entities) both_entities[id] += times;
        for (const auto& [id, times] : view.blocks) both_blocks[id] += times;
        for (const auto& [id, times] : view.stacks) both_stacks[id] += times;
        EXPECT_EQ(view.own_units.size(), 1u);
        EXPECT_TRUE(poll_db(db, starter_rows_sql(player.id), "1,1000,1", true, 10s))
            << db.query_value(starter_rows_sql(player.id));
        std::sort(view.own_stacks.begin(), view.own_stacks.end());
        EXPECT_EQ(view.own_stacks,
                  (std::vector<std::pair<u8, s64>>{{u8(ITEM_TYPE::GOLD), 1000}, {u8(ITEM_TYPE::AXE), 1}}));
    }
    expect_rows_seen_once({}, both_entities, "entities of both rings");
    expect_rows_seen_once({}, both_blocks, "blocks of both rings");
    expect_rows_seen_once({}, both_stacks, "stacks of both rings");
}

TEST(Durability, RowsLeftByAKillComeBackOnceAndACleanStopKeepsThem) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();

    // A first start migrates and seeds the type names; the task rows are stored while it is down.
    auto server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text() << server->stderr_text();
    server->send_signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(30s), 0) << server->stderr_text();
    ASSERT_EQ(db.exec(format(
                  "INSERT INTO entities(id, entity_type, owner_id, x, y, health, deleted) VALUES (%, (SELECT id FROM "
                  "entity_types WHERE name = 'Brimlet'), 1, 0, 0, 100, true);"
                  "INSERT INTO tasks(id, task_type, owner_id, parent_id, assigned_brimlet_id, state, location_x, "
                  "location_y, order_index, data) VALUES "
                  "(%, (SELECT id FROM task_types WHERE name = 'WoodCutTask'), 1, NULL, NULL, 1, 5, 5, 0, '{}'),"
                  "(%, (SELECT id FROM task_types WHERE name = 'WoodCutTask'), 1, NULL, NULL, 1, 6, 6, 1, '{}'),"
                  "(%, (SELECT id FROM task_types WHERE name = 'WoodCutTask'), 1, %, %, 3, 7, 7, 0, '{}');",
                  GONE_UNIT, ROOT_A, ROOT_B, CHILD, ROOT_A, GONE_UNIT)),
              "");
    ASSERT_EQ(db.query_value(TASK_ROWS_SQL), TASKS_AS_SEEDED);

    // Two new players, killed with the first one's starting state issued and the chunks around
    // its home hydrating for the first time, the second one's starting state not yet written.
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    EXPECT_TRUE(server->wait_for_line("Loaded 3 active tasks from the database (0 skipped, 1 requeued).", 1s))
        << test_support::joined(test_support::lines_containing(*server, "tasks"));
    std::vector<Client> players(2);
    players[0].name = "keeper1";
    players[1].name = "keeper2";
    ASSERT_TRUE(log_in(players[0], port));
    ASSERT_TRUE(players[0].client->wait_for([&](const ClientPacket& p) { return is_own_unit(p, players[0].id); }, 60s))
        << server->stdout_text();
    Home first_home = home_of(db, players[0].id);
    subscribe_ring(players[0], first_home.x, first_home.y);
    // The second player's starting state is about to be issued (its home hydrates first) or has
    // just been; the next login issues it again when no row of it was committed.
    ASSERT_TRUE(log_in(players[1], port));
    server->send_signal(SIGKILL);
    ASSERT_TRUE(server->wait_exit(10s));

    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    expect_restart_shows_the_rows(*server, db, port, players, "killed while the first chunks hydrate");
    if (HasFatalFailure()) return;

    // Steady state, killed in the frame after a sweep, whose writes may be in its batch.
    ASSERT_TRUE(server->wait_for_line("entity.persist flush force=false rows=", 20s)) << server->stdout_text();
    server->send_signal(SIGKILL);
    ASSERT_TRUE(server->wait_exit(10s));
    EXPECT_NE(db.query_value("SELECT count(*) FROM entities WHERE owner_id = 0 AND NOT deleted"), "0");
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    expect_restart_shows_the_rows(*server, db, port, players, "killed after a sweep");
    if (HasFatalFailure()) return;

    // Killed while the stored chunks of both rings hydrate again after a start.
    server->send_signal(SIGKILL);
    ASSERT_TRUE(server->wait_exit(10s));
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    for (Client& player : players) {
        player.client = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(log_in(player, port));
        Home home = home_of(db, player.id);
        subscribe_ring(player, home.x, home.y);
    }
    ASSERT_TRUE(players[1].client->wait_for_event(EVENT_CHUNK_READY, 30s));
    server->send_signal(SIGKILL);
    ASSERT_TRUE(server->wait_exit(10s));
    RingRows expected;  // both rings
    for (Client& player : players) {
        Home home = home_of(db, player.id);
        RingRows rows = ring_rows(db, home.x, home.y);
        expected.entities.insert(rows.entities.begin(), rows.entities.end());
        expected.blocks.insert(rows.blocks.begin(), rows.blocks.end());
        expected.stacks.insert(rows.stacks.begin(), rows.stacks.end());
    }
    server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
    expect_restart_shows_the_rows(*server, db, port, players, "killed while stored chunks hydrate");
    if (HasFatalFailure()) return;

    // A clean stop writes once more and keeps every row the last kill left.
    for (Client& player : players) player.client->disconnect();
    server->send_signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(30s), 0) << server->stderr_text();
    EXPECT_EQ(test_support::lines_containing(*server, "entity.persist flush force=true rows=").size(), 1u);
    auto live_ids = [&](const char* sql) { return id_set(db.query_value(sql)); };
    std::set<u64> entities = live_ids("SELECT coalesce(string_agg(id::text, ','), '') FROM entities WHERE NOT deleted");
    std::set<u64> blocks = live_ids("SELECT coalesce(string_agg(id::text, ','), '') FROM blocks WHERE NOT deleted");
    std::set<u64> stacks = live_ids("SELECT coalesce(string_agg(id::text, ','), '') FROM item_stacks");
    for (u64 id : expected.entities) EXPECT_TRUE(entities.count(id)) << "entity " << id;
    for (u64 id : expected.blocks) EXPECT_TRUE(blocks.count(id)) << "block " << id;
    for (u64 id : expected.stacks) EXPECT_TRUE(stacks.count(id)) << "stack " << id;
    for (Client& player : players) EXPECT_EQ(db.query_value(starter_rows_sql(player.id)), "1,1000,1") << player.name;
    EXPECT_EQ(db.query_value(TASK_ROWS_SQL), TASKS_REQUEUED);
}

}  // namespace
