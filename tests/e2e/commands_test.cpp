// The player's commands through the binary on a fresh database: a tree of the home chunk marked
// and felled by the starter unit, from the task's record to its removal, with the task's row;
// then every building, area, unit and craft-order command with the records it sends and the
// rows it leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "game/block/workshop.h"
#include "game/coordinates.h"
#include "game/item/item_stack.h"
#include "game/object_kinds.h"
#include "game/record_codecs.h"
#include "game/recipe.h"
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

constexpr u8 BLOCK = u8(OBJECT_TYPE::BLOCK);
constexpr u8 ENTITY = u8(OBJECT_TYPE::ENTITY);
constexpr u8 ITEM = u8(OBJECT_TYPE::ITEM);
constexpr u8 TASK = u8(OBJECT_TYPE::TASK);
constexpr u8 STOCKPILE = u8(OBJECT_TYPE::STOCKPILE);
constexpr u8 CRAFTORDER = u8(OBJECT_TYPE::CRAFTORDER);
constexpr u16 EVENT_CHUNK_READY = u16(RPC_SERVER_ID::CHUNK_READY);
constexpr u16 EVENT_CAMERA = u16(RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT);
constexpr u16 EVENT_TASK_ASSIGNMENT = u16(RPC_SERVER_ID::TASK_ASSIGNMENT);

struct SnapshotBlock {
    BLOCK_TYPE kind;
    u64 id;
    world_tile pos;
};

// Every entry of an UPSERT/BLOCK packet (a chunk's stream batches up to 64), read with the
// server's own codecs.
std::vector<SnapshotBlock> blocks_in(const Bytes& body) {
    std::vector<SnapshotBlock> out;
    Packet reader;
    init_packet_to_read(reader, body.data(), s64(body.size()));
    while (reader.cursor < reader.capacity) {
        u8 kind = 0;
        if (!packet_read(reader, &kind)) break;
        bool read = false;
        BlockKinds::for_each([&]<class K>(std::type_identity<K>) {
            if (read || ClassKind<K>::kind != kind) return;
            K record;
            read = packet_read(reader, &record);
            if (read) out.push_back({BLOCK_TYPE(kind), u64(record.id), record.pos});
        });
        if (!read) break;
    }
    return out;
}

// Polls the query until it gives the value; false at the deadline. The client keeps servicing its
// connection meanwhile (what it receives is dropped), so that the server does not time it out.
bool wait_for_value(ProtocolClient& client, const test_support::TestDatabase& db, const std::string& sql,
                    const std::string& value, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (db.query_value(sql) == value) return true;
        (void)client.next(50ms);
    }
    return db.query_value(sql) == value;
}

std::string type_count(const std::string& table, const std::string& types, const std::string& name, u64 owner) {
    return format("SELECT count(*) FROM % WHERE owner_id = % AND %_type = (SELECT id FROM % WHERE name = '%')", table,
                  owner, table == "entities" ? "entity" : table == "tasks" ? "task" : "block", types, name);
}

TEST(CommandsOverTheWire, ATreeOfTheHomeIsFelledByTheStarterUnitAndEveryCommandLeavesItsRecordsAndRows) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    ServerProcess server;
    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}) &&
                server.wait_for_line("heartbeat frame=", 30s))
        << server.stdout_text() << server.stderr_text();

    ProtocolClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.login("player1"));
    std::optional<ClientPacket> reply =
        client.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    ASSERT_TRUE(reply);
    const u64 me = reply->login_player;
    // The camera goes to the starter unit once the home is generated and the unit stands there.
    std::optional<ClientPacket> camera = client.wait_for_event(EVENT_CAMERA, 60s);
    ASSERT_TRUE(camera) << server.stdout_text();
    const world_tile start(s64(read_le<f32>(camera->body, 0)) / 32, s64(read_le<f32>(camera->body, 4)) / 32);
    const chunk_key home = tile_to_chunk(start, 0);

    // The home's snapshot: its blocks, the starter unit and the bundle's Axe.
    client.skipped.clear();
    ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK), u64(1), home));
    ASSERT_TRUE(client.wait_for_event(EVENT_CHUNK_READY, 30s));
    std::vector<SnapshotBlock> blocks;
    u64 unit = 0, axe = 0;
    std::vector<std::pair<u8, u64>> animals;  // kind, id
    for (const ClientPacket& p : client.skipped) {
        if (p.is_replication(REPLICATION_TYPE::UPSERT, BLOCK))
            for (const SnapshotBlock& b : blocks_in(p.body)) blocks.push_back(b);
        if (p.is_replication(REPLICATION_TYPE::UPSERT, ENTITY)) {
            if (p.body[0] == u8(ENTITY_TYPE::BRIMLET))
                unit = read_le<u64>(p.body, 3);
            else
                animals.emplace_back(p.body[0], read_le<u64>(p.body, 3));
        }
        if (p.is_replication(REPLICATION_TYPE::UPSERT, ITEM) && p.body[17] == u8(ITEM_TYPE::AXE))
            axe = read_le<u64>(p.body, 1);
    }
    ASSERT_NE(unit, 0u);
    ASSERT_NE(axe, 0u);
    auto distance = [&](world_tile t) { return std::abs(t.x - start.x) + std::abs(t.y - start.y); };
    std::optional<SnapshotBlock> tree;
    for (const SnapshotBlock& b : blocks)
        if (b.kind == BLOCK_TYPE::TREE && (!tree || distance(b.pos) < distance(tree->pos))) tree = b;
    ASSERT_TRUE(tree) << blocks.size() << " blocks in the home";

    // ------------------------------------------------------------------------------------------
    // The main road: the mark, the task, its unit, the Axe, the felling, the task's end.
    client.skipped.clear();
    ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::SELECT_TREE), u64(2), tree->pos, block_id(tree->id)));
    std::vector<ClientPacket> road;
    std::optional<u64> task;
    bool row_with_unit = false;
    bool ended = false;
    auto until = std::chrono::steady_clock::now() + 180s;
    while (!ended && std::chrono::steady_clock::now() < until) {
        if (std::optional<ClientPacket> p = client.next(50ms)) {
            if (!task && p->is_replication(REPLICATION_TYPE::UPSERT, TASK) && p->body[0] == u8(TASK_TYPE::WOODCUTTASK))
                task = read_le<u64>(p->body, 3);
            ended = task && p->is_replication(REPLICATION_TYPE::DESTROY, TASK) && read_le<u64>(p->body, 9) == *task;
            road.push_back(std::move(*p));
        }
        if (task && !row_with_unit)
            row_with_unit = db.query_value(format("SELECT assigned_brimlet_id FROM tasks WHERE id = %", *task)) ==
                            std::to_string(unit);
    }
    ASSERT_TRUE(task) << server.stdout_text();
    ASSERT_TRUE(ended) << road.size() << " packets\n" << server.stdout_text();
    EXPECT_TRUE(row_with_unit);

    auto first = [&](const std::function<bool(const ClientPacket&)>& match) -> s64 {
        for (size_t i = 0; i < road.size(); ++i)
            if (match(road[i])) return s64(i);
        return -1;
    };
    s64 upserted = first([&](const ClientPacket& p) {
        return p.is_replication(REPLICATION_TYPE::UPSERT, TASK) && read_le<u64>(p.body, 3) == *task;
    });
    s64 assigned = first([&](const ClientPacket& p) {
        return p.is_event(EVENT_TASK_ASSIGNMENT) && p.bytes.size() == 28 && p.body[0] == u8(TASK_TYPE::WOODCUTTASK) &&
               read_le<u64>(p.body, 1) == unit && read_le<u64>(p.body, 9) == *task;
    });
    s64 axe_taken = first([&](const ClientPacket& p) {
        return p.is_replication(REPLICATION_TYPE::UPSERT, ITEM) && read_le<u64>(p.body, 1) == axe &&
               p.body[27] == u8(OWNER_KIND::ENTITY) && read_le<u64>(p.body, 28) == unit;
    });
    s64 log_made = first([&](const ClientPacket& p) {
        return p.is_replication(REPLICATION_TYPE::UPSERT, ITEM) && p.body[17] == u8(ITEM_TYPE::LOG) &&
               read_le<s64>(p.body, 36) == tree->pos.x && read_le<s64>(p.body, 44) == tree->pos.y;
    });
    auto is_felled = [&](const ClientPacket& p) {
        return p.is_replication(REPLICATION_TYPE::DESTROY, BLOCK) && p.body[0] == u8(BLOCK_TYPE::TREE) &&
               read_le<u64>(p.body, 3) == tree->id;
    };
    const s64 task_destroyed = s64(road.size()) - 1;
    // The finished task is finalized before the frame flush removes the felled tree, so in the
    // frame of the last cut the task's removal may come first.
    if (first(is_felled) < 0)
        if (std::optional<ClientPacket> p = client.wait_for(is_felled, 10s)) road.push_back(std::move(*p));
    s64 felled = first(is_felled);
    const ClientPacket& destroyed = road[size_t(task_destroyed)];
    EXPECT_EQ(destroyed.bytes.size(), 20u);
    EXPECT_EQ(destroyed.body[0], u8(TASK_TYPE::WOODCUTTASK));
    EXPECT_EQ(read_le<u64>(destroyed.body, 1), unit);
    // In order. Records of the replication pass already under way (a unit's UPDATE) may come
    // before the task's UPSERT; nothing of the task does.
    EXPECT_GE(upserted, 0);
    EXPECT_GT(assigned, upserted);
    EXPECT_GT(axe_taken, assigned);
    EXPECT_GT(log_made, axe_taken);
    EXPECT_GT(felled, log_made);
    EXPECT_GT(task_destroyed, log_made);
    // The server finished the task before it was finalized, and its row is gone.
    std::vector<std::string> completed = test_support::lines_containing(server, format("task.complete id=% ", *task));
    EXPECT_EQ(completed.size(), 1u) << server.stdout_text();
    EXPECT_TRUE(server.wait_for_line(format("task.finalize id=% state=4", *task), 5s));
    EXPECT_TRUE(wait_for_value(client, db, format("SELECT count(*) FROM tasks WHERE id = %", *task), "0", 10s));
    // The Log lies in the world with its row.
    EXPECT_TRUE(wait_for_value(client, db,
                               "SELECT count(*) FROM item_stacks WHERE item_type = (SELECT id FROM item_types WHERE "
                               "name = 'Log')",
                               "1", 10s));

    // ------------------------------------------------------------------------------------------
    // Every other command: the records it sends, the rows it leaves.
    std::vector<world_tile> free_tiles;
    for (s64 dy = 0; dy < 32 && free_tiles.size() < 12; ++dy)
        for (s64 dx = 0; dx < 32 && free_tiles.size() < 12; ++dx) {
            world_tile t(home.x * 32 + dx, home.y * 32 + dy);
            if (t == start) continue;
            bool taken = std::any_of(blocks.begin(), blocks.end(), [&](const SnapshotBlock& b) { return b.pos == t; });
            if (!taken) free_tiles.push_back(t);
        }
    ASSERT_EQ(free_tiles.size(), 12u);

    struct Case {
        const char* what;
        std::function<bool()> send;
        // The UPSERT records it sends, in order: (object type, kind byte; ANY for classes without
        // one). Only records of the classes listed here or in `watched` are looked at: units move
        // and failed hauls give their sites new build tasks meanwhile.
        std::vector<std::pair<u8, u8>> records;
        std::vector<std::pair<std::string, std::string>> rows;  // query, value
        std::vector<std::pair<u8, u8>> watched = {};
    };
    constexpr u8 ANY = 0xFF;
    u64 site = 0;  // the workshop's id, from its record
    auto build = [&](BLOCK_TYPE kind) {
        return std::vector<std::pair<u8, u8>>{
            {BLOCK, u8(kind)}, {TASK, u8(TASK_TYPE::BUILDSITEHAULTASK)}, {TASK, u8(TASK_TYPE::BUILDTASK)}};
    };
    const std::vector<Case> cases = {
        // On the tile the unit started from, which it can reach: the unit takes the site's haul at
        // once, and a task's row is written when it is assigned.
        {"SPAWN_BED", [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_BED), u64(10), start); }, build(BLOCK_TYPE::BED),
         {{type_count("blocks", "block_types", "Bed", me), "1"},
          {format("SELECT assigned_brimlet_id FROM tasks WHERE owner_id = % AND task_type = (SELECT id FROM task_types "
                  "WHERE name = 'BuildsiteHaulTask')",
                  me),
           std::to_string(unit)}}},
        // The unit is busy with that haul: the next sites' tasks wait in the queue, without rows yet.
        {"SPAWN_WALL", [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_WALL), u64(11), free_tiles[1]); }, build(BLOCK_TYPE::WALL),
         {{type_count("blocks", "block_types", "Wall", me), "1"}}},
        {"SPAWN_WORKSHOP",
         [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_WORKSHOP), u64(12), free_tiles[2], u8(WORKSHOP_TYPE::WOODWORK)); },
         build(BLOCK_TYPE::WORKSHOP), {{type_count("blocks", "block_types", "Workshop", me), "1"}}},
        {"SPAWN_EXCHANGE", [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_EXCHANGE), u64(13), free_tiles[3]); }, build(BLOCK_TYPE::EXCHANGE),
         {{type_count("blocks", "block_types", "Exchange", me), "1"},
          {format("SELECT position('Log' in needed_materials::text) > 0 FROM blocks WHERE owner_id = % AND x = % AND "
                  "y = %",
                  me, free_tiles[3].x, free_tiles[3].y),
           "t"}}},
        {"SPAWN_STOCKPILE",
         [&] {
             return client.rpc(u16(RPC_CLIENT_ID::SPAWN_STOCKPILE), u64(14), world_tile(home.x * 32, home.y * 32),
                               world_tile(home.x * 32 + 2, home.y * 32 + 2));
         },
         {{STOCKPILE, ANY}},
         {{format("SELECT concat_ws(',', owner_id, start_x, end_x, capacity) FROM stockpiles"),
           format("%,%,%,4", me, home.x * 32, home.x * 32 + 2)},
          // A row per slot that holds something: as many as the stockpile counts.
          {"SELECT (SELECT count(*) FROM stockpile_slots) = \"current\" FROM stockpiles", "t"}}},
        {"SPAWN_WHEATS",
         [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_WHEATS), u64(15), free_tiles[4], free_tiles[4]); },
         {{BLOCK, u8(BLOCK_TYPE::WHEAT)}, {TASK, u8(TASK_TYPE::SOWTASK)}},
         {{type_count("blocks", "block_types", "Wheat", me), "1"}}},
        {"SPAWN_BRIMLET", [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_BRIMLET), u64(16), start); },
         // To the chunk's subscribers, then to the caller directly.
         {{ENTITY, u8(ENTITY_TYPE::BRIMLET)}, {ENTITY, u8(ENTITY_TYPE::BRIMLET)}},
         {{type_count("entities", "entity_types", "Brimlet", me), "2"}}},
        {"SPAWN_ENTITY", [&] { return client.rpc(u16(RPC_CLIENT_ID::SPAWN_ENTITY), u64(17), u8(ENTITY_TYPE::PIG), start); },
         {{ENTITY, u8(ENTITY_TYPE::PIG)}, {ENTITY, u8(ENTITY_TYPE::PIG)}},
         {{type_count("entities", "entity_types", "Pig", me), "1"}}},
        // A workshop still being built takes no order, and has none to remove.
        {"CRAFT_ORDER",
         [&] {
             return client.rpc(u16(RPC_CLIENT_ID::CRAFT_ORDER), u64(18), block_id(site), free_tiles[2],
                               u8(CRAFT_ORDER_TYPE::MANY), u8(ITEM_TYPE::AXE), s32(1));
         },
         {}, {}, {{CRAFTORDER, ANY}}},
        {"REMOVE_CRAFT_ORDER",
         [&] {
             return client.rpc(u16(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER), u64(19), block_id(site), free_tiles[2],
                               craftorder_id(1));
         },
         {}, {}, {{CRAFTORDER, ANY}}},
        // Nothing grown to gather or reap yet.
        {"GATHER", [&] { return client.rpc(u16(RPC_CLIENT_ID::GATHER), u64(20), free_tiles[5], free_tiles[5]); }, {}, {},
         {{TASK, u8(TASK_TYPE::GATHERTASK)}}},
        {"REAP_WHEATS", [&] { return client.rpc(u16(RPC_CLIENT_ID::REAP_WHEATS), u64(21), free_tiles[4], free_tiles[4]); },
         {}, {}, {{TASK, u8(TASK_TYPE::REAPTASK)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What is still on its way from the command before (the server never goes quiet: units
        // move and the group statistics go out ten times a second).
        for (auto until_clear = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < until_clear;)
            (void)client.next(20ms);
        if (!c.send()) {
            ADD_FAILURE() << "the client lost its connection";
            break;
        }
        // The records of this command: replication packets of the classes it makes, in the order
        // they came (updates of moving units and the like are left out).
        std::vector<std::pair<u8, u8>> got;
        auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < quiet_until) {
            std::optional<ClientPacket> p = client.next(100ms);
            if (!p || p->type != PACKET_TYPE::REPLICATION || p->replication != u8(REPLICATION_TYPE::UPSERT)) continue;
            // Blocks, tasks and entities lead with their kind byte.
            u8 kind = p->object_type == BLOCK || p->object_type == TASK || p->object_type == ENTITY ? p->body[0] : ANY;
            auto listed = [&](const std::vector<std::pair<u8, u8>>& list) {
                return std::find(list.begin(), list.end(), std::pair<u8, u8>{p->object_type, kind}) != list.end();
            };
            if (!listed(c.records) && !listed(c.watched)) continue;
            if (p->object_type == BLOCK && kind == u8(BLOCK_TYPE::WORKSHOP)) site = read_le<u64>(p->body, 3);
            got.emplace_back(p->object_type, kind);
            if (!c.records.empty() && got.size() >= c.records.size()) break;
        }
        EXPECT_EQ(got, c.records);
        for (const auto& [query, value] : c.rows)
            EXPECT_TRUE(wait_for_value(client, db, query, value, 10s)) << query << "\n" << db.query_value(query);
    }
    EXPECT_NE(site, 0u);
    if (HasFailure()) (void)test_support::write_file("/tmp/commands_e2e_server.log", server.stdout_text() + server.stderr_text());

    // The marking of an ore deposit and of a wild animal, where the home has them.
    for (const SnapshotBlock& b : blocks)
        if (b.kind == BLOCK_TYPE::IRONORE) {
            ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::SELECT_ORE), u64(22), b.pos, block_id(b.id)));
            std::optional<ClientPacket> p = client.wait_for(
                [](const ClientPacket& r) {
                    return r.is_replication(REPLICATION_TYPE::UPSERT, TASK) && r.body[0] == u8(TASK_TYPE::MINEORETASK);
                },
                10s);
            EXPECT_TRUE(p);
            break;
        }
    if (!animals.empty()) {
        ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::SELECT_HUNT_TARGET), u64(23), entity_id(animals[0].second)));
        EXPECT_TRUE(server.wait_for_line(format("SELECT_HUNT received: target=%, created task id=", animals[0].second), 10s) ||
                    server.wait_for_line(format("SELECT_HUNT rejected: target=% player=% is not huntable", animals[0].second, me), 1s));
    }

    if (HasFailure()) (void)test_support::write_file("/tmp/commands_e2e_server.log", server.stdout_text() + server.stderr_text());
    client.disconnect();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
}

}  // namespace
