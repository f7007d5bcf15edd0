// The debug and test commands through the server binary: the seven scenarios by name with their
// lines on channel 1, unknown names, the gate shut, what the scenarios leave behind, the
// scenarios' guards against live chunks and accounts, and the world reset.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/contracts.h"
#include "game/coordinates.h"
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
using test_support::TestDatabase;

namespace {

// Runs the server binary against a fresh test database and drives it as a game client would.
// `start` brings the process up with the debug gate set or left unset, the login helpers open a
// session, and `run_scenario` sends one test command and gathers the decoded events up to the
// closing DONE. The tests compare those events with the check lists below, and compare database
// snapshots from `all_rows` or `settled_rows` taken before and after a command. A snapshot has to
// be taken once the rows have stopped changing, or writes left over from a login look like the
// command's effect.
constexpr u16 RUN_SERVER_TEST = u16(RPC_CLIENT_ID::RUN_SERVER_TEST);
constexpr u16 SET_CLOCK = u16(RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK);
constexpr u16 CLEAR_WORLD = u16(RPC_CLIENT_ID::DEBUG_CLEAR_WORLD);
constexpr u16 SUBSCRIBE_CHUNK = u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK);
constexpr u16 TEST_EVENT = u16(RPC_SERVER_ID::TEST_EVENT);
constexpr u16 CHUNK_READY = u16(RPC_SERVER_ID::CHUNK_READY);
constexpr u16 CLOCK = u16(RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT);

// Returns true only after the first heartbeat line, waiting up to 30 seconds, so a client can
// connect as soon as this succeeds. A null `gate` adds no environment entry at all, which is a
// different case from passing "0". The logs directory is made because the first test reads the log
// file from it.
bool start(ServerProcess& server, const TestDatabase& db, int port, const char* gate) {
    test_support::ServerOptions options{.args = {"--port", std::to_string(port), "--database-url", db.url()},
                                        .make_logs_directory = true};
    if (gate) options.env.emplace_back("BRIMLETS_DEBUG_COMMANDS", gate);
    return server.start(options) && server.wait_for_line("heartbeat frame=", 30s);
}

// Connected and logged in, the reply received.
bool log_in(ProtocolClient& client, int port, const std::string& name) {
    // Any LOGIN_REPLY counts, whatever result it carries. Tests that care about the result or the
    // player id use `login_reply` or read the packet themselves.
    return client.connect(port) && client.login(name) &&
           client.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
}

// Takes the same steps as `log_in` but hands back the reply, for tests that need the player id or
// the raw bytes. It is empty when connecting or sending the login fails, or when no reply comes
// within 20 seconds; a reply that refuses the login is still returned.
std::optional<ClientPacket> login_reply(ProtocolClient& client, int port, const std::string& name) {
    if (!client.connect(port) || !client.login(name)) return std::nullopt;
    return client.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
}

// One TEST_EVENT packet taken apart. A LOG event carries a harness line with its newline and zero
// counts; the DONE event that ends a run carries an empty line and the totals.
struct TestEvent {
    // The whole packet as received, header included, kept so that runs can be compared byte for
    // byte and not just by their decoded fields.
    Bytes bytes;
    int channel = 0;
    u64 call_id = 0;
    u64 request = 0;
    u8 kind = 0;
    std::string line;
    s32 passed = 0;
    s32 failed = 0;
};

// Reads the body at fixed offsets, so it must be given TEST_EVENT packets only: request at 0, kind
// at 8, line length at 9, text from 17, then the two counts. The counts move with the text: a
// 42-byte line puts `passed` at 59 and `failed` at 63, while the empty line of a DONE leaves them
// at 17 and 21.
TestEvent decode(const ClientPacket& packet) {
    TestEvent event{packet.bytes, packet.channel, packet.call_id};
    event.request = read_le<u64>(packet.body, 0);
    event.kind = packet.body[8];
    size_t length = size_t(read_le<s64>(packet.body, 9));
    event.line.assign(reinterpret_cast<const char*>(packet.body.data()) + 17, length);
    event.passed = read_le<s32>(packet.body, 17 + length);
    event.failed = read_le<s32>(packet.body, 21 + length);
    return event;
}

// Every TEST_EVENT of one run, its DONE last; empty when the DONE did not come.
std::vector<TestEvent> run_scenario(ProtocolClient& client, const std::string& name, u64 call, u64 request) {
    std::vector<TestEvent> events;
    // A failed send is recorded without stopping the run; the wait below then ends it. The 20
    // seconds apply to each event separately, so a long scenario passes as long as its lines keep
    // coming.
    EXPECT_TRUE(client.rpc(RUN_SERVER_TEST, call, name, request));
    for (;;) {
        std::optional<ClientPacket> packet = client.wait_for_event(TEST_EVENT, 20s);
        if (!packet) return {};
        events.push_back(decode(*packet));
        if (events.back().kind == u8(TEST_EVENT_KIND::DONE)) return events;
    }
}

// Keeps the order of arrival and drops the DONE, which leaves exactly the shape that `passing`
// builds.
std::vector<std::string> lines_of(const std::vector<TestEvent>& events) {
    std::vector<std::string> lines;
    for (const TestEvent& event : events)
        if (event.kind == u8(TEST_EVENT_KIND::LOG)) lines.push_back(event.line);
    return lines;
}

// The harness lines of a passing run: RUN, each check's PASS, the summary.
std::vector<std::string> passing(const std::string& name, const std::vector<std::string>& checks) {
    std::vector<std::string> lines = {format("[Info] ==== RUN % (server) ====\n", name)};
    for (const std::string& check : checks) lines.push_back("[Info] [PASS] " + check + "\n");
    // The check count in the summary is the length of the list, so adding a check to a list also
    // changes the summary expected here.
    lines.push_back(format("[Info] ==== % PASSED (% checks) ====\n", name, s64(checks.size())));
    return lines;
}

// The lists from here on hold the check texts in the order the scenarios report them. They are
// compared whole, so rewording, adding or moving a check in a scenario needs the same edit here.
// This one has 14 entries, a number that the byte-level DONE and the run after the world reset
// also rely on.
const std::vector<std::string> WORLD_CLOCK_CHECKS = {
    "wrap negative day seconds", "wrap overflow day seconds", "day zero is day 1",
    "second day starts at one full day", "hour/minute conversion", "clock advances using rate multiplier",
    "paused clock does not advance", "client authoritative elapsed extrapolates from snapshot",
    "client preview overrides render elapsed", "midnight tint", "sunrise tint", "midday tint", "sunset tint",
    "day tint wraps"};
const std::vector<std::string> PATHFINDING_CHECKS = {
    "same-chunk path still uses direct tile A*", "same-chunk path keeps reversed WalkNode contract",
    "adjacent chunks route through a valid edge portal", "adjacent chunk path crosses a chunk boundary",
    "synthetic chunk centers are blocked", "blocked centers with valid edge portal still succeed",
    "missing chunk between start/end fails quickly", "missing chunk path search does not create chunks",
    "multi-chunk generated corridor succeeds", "multi-chunk path includes intermediate chunks",
    "fully blocked edge between generated chunks makes chunk route fail"};
std::vector<std::string> chunk_storage_checks() {
    // The scenario reports this same check eight times in a row before the others, so the expected
    // list starts with eight copies and ends up with 16 entries.
    std::vector<std::string> checks(8, "chunk pointer remains stable across storage growth");
    for (const char* text :
         {"generated block enters its concrete storage bucket", "generated block starts Gaia-owned with a temporary zero ID",
          "natural generated block is not under construction", "generated block insertion increments aggregate block count",
          "generated block placement rejects an occupied tile without changing count",
          "generating chunk cannot be removed", "ready chunk removal clears its locator",
          "reused storage rejects a stale generation identity"})
        checks.push_back(text);
    return checks;
}
const std::vector<std::string> ENTITY_LIFECYCLE_CHECKS = {
    "ordinary entity iteration includes live entities", "ordinary entity iteration has contiguous live indices",
    "generated entity enters its concrete storage bucket", "generated entity starts Gaia-owned with a temporary zero ID",
    "generated entity receives its requested position and concrete type",
    "generated entity receives a deterministic Gaia ID", "generated Gaia entity is eligible for persistence",
    "generated entity ID is stable for the same type and tile", "generated entity ID differs for another tile or type",
    "temporary non-generated Gaia entity is not persisted", "player-owned entity remains eligible for persistence",
    "live Gaia cows are huntable", "live Gaia pigs are huntable", "brimlets are not huntable",
    "player-owned animals are not huntable", "damage_entity reports lethal damage and clamps health to zero",
    "zero-health animals are not huntable", "ordinary entity iteration skips destroyed entities",
    "indices remain contiguous after skipping a destroyed entity", "for_each_entity skips destroyed entities",
    "including-destroyed entity iteration retains tombstones for finalization"};
// These texts contain measured packet sizes: three packets of 1173 bytes and one of 653 for 64
// entities. A change to the size of an entity record or to the way records are batched changes the
// lines even when the packets stay within 1200.
const std::vector<std::string> REPLICATION_CHECKS = {
    "entity updates split across multiple packets",         "entity update packet stays within target (1173 <= 1200)",
    "entity update packet stays within target (1173 <= 1200)", "entity update packet stays within target (1173 <= 1200)",
    "entity update packet stays within target (653 <= 1200)", "all batched entity records decode exactly once (64 == 64)",
    "batched entity ids match the source records"};
const std::vector<std::string> HANDHELD_CHECKS = {
    "Axe has a registered item CDO", "Axe provides the woodcutting tool capability",
    "Axe has a 2x woodcutting work multiplier", "Axe has woodcutting power 1",
    "Axe does not satisfy work above its power", "Log has no tool capabilities", "Axe has a recipe",
    "Axe recipe costs two Logs", "woodcutting optionally benefits from an Axe"};
const std::vector<std::string> CONTRACT_CHECKS = {
    "liege can propose a pending contract to a vassal", "proposal stores all common structured terms",
    "contract participation is limited to liege and vassal", "vassal can accept a liege proposal",
    "accepted contract becomes the vassal's active liege link", "a vassal cannot receive a second active liege",
    "the invited party can reject a pending contract and keep it as history",
    "accepting a contract that would create a liege cycle is rejected", "either party can break an active contract",
    "broken contracts remain historical and stop affecting hierarchy",
    "a new contract can become active after the old contract is broken",
    "renegotiation creates a pending replacement linked to the active contract",
    "the other party can accept a renegotiation", "accepted renegotiation supersedes old history and becomes active",
    "broken, pending, superseded, and active records remain in memory as history"};

// Used to run the whole set twice in one server. It includes player_contracts, which the table of
// expected lines in the first test leaves out because a test of its own covers it.
const char* const SEVEN[] = {"world_clock",          "pathfinding_hierarchy", "chunk_storage", "entity_lifecycle",
                             "entity_replication_batch", "handheld_tool",      "player_contracts"};

// Every row of every table, ordered: entities without their position (animals and units move),
// accounts and migrations without the time they were made, and without the world clock.
std::string all_rows(const TestDatabase& db) {
    // The table names come from the schema itself, so a table added by a later migration is
    // compared without any edit here. The clock is left out because it moves on by itself; a test
    // that cares about it has to query it separately.
    std::string tables = db.query_value(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
        "WHERE table_schema = 'public' AND table_name <> 'world_clock'");
    std::string out;
    size_t at = 0;
    // Walks the comma-separated names. The last name has no comma after it, so `substr` takes the
    // rest of the string and the loop leaves through the `break`.
    while (at <= tables.size()) {
        size_t comma = tables.find(',', at);
        std::string table = tables.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        std::string row = table == "entities" ? "(t.id, t.entity_type, t.owner_id)::text"
                          : table == "users"  ? "(to_jsonb(t) - 'created')::text"
                          : table == "schema_migrations" ? "t.version::text"
                                                         : "t::text";
        // The checkpoints of growing generated bushes are the world's own writes, as the clock's
        // and the animals' are: they go on while the bushes grow, whatever a command does.
        std::string where = table == "blocks" ? " WHERE NOT (t.generated AND NOT t.deleted)" : "";
        // Sorting by the row text makes the result independent of the order in which PostgreSQL
        // stores the rows. The `coalesce` turns the null that an empty table aggregates to into an
        // empty text, so such a table still contributes its name and shows up as a difference once
        // it gains a row.
        out += table + ":" +
               db.query_value(
                   format("SELECT coalesce(string_agg(%, E'\\n' ORDER BY %), '') FROM % t%", row, row, table, where)) +
               "\n";
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// The rows once two reads half a second apart agree (the frame flush writes what logins left).
std::string settled_rows(const TestDatabase& db) {
    std::string last = all_rows(db);
    // At most 40 further reads, about 20 seconds of sleeping. If no two neighbouring reads agree
    // by then, the latest one is returned and nothing is reported here; a difference shows up only
    // in the caller's comparison.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(500ms);
        std::string now = all_rows(db);
        if (now == last) return now;
        last = now;
    }
    return last;
}

// Searches raw bytes because a packet mixes text with binary fields, zero bytes among them, and so
// cannot be treated as a C string.
bool contains(const Bytes& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// ---------------------------------------------------------------------------------------------

TEST(DebugCommandsWire, SixScenariosByNameUnknownNamesLeftoversAndTheChunkGuard) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    ServerProcess server;
    ASSERT_TRUE(start(server, db, port, "1")) << server.stdout_text() << server.stderr_text();
    // The opposite case, where this line must be absent, is checked in the test with the gate
    // shut.
    EXPECT_EQ(test_support::lines_containing(server, "Debug commands are on: any logged-in client can wipe the database.")
                  .size(),
              1u);
    ProtocolClient client;
    ASSERT_TRUE(log_in(client, port, "player1"));

    struct Row {
        const char* name;
        u64 call, request;
        std::vector<std::string> checks;
    };
    // Each row has its own call id and request number, so an event that belonged to another run
    // would be noticed. The last request has all 64 bits set, which would expose a narrowing or a
    // sign change on the way there and back.
    const Row rows[] = {
        {"world_clock", 11, 0x1111, WORLD_CLOCK_CHECKS},
        {"pathfinding_hierarchy", 12, 0x2222, PATHFINDING_CHECKS},
        {"chunk_storage", 13, 0x3333, chunk_storage_checks()},
        {"entity_lifecycle", 14, 0x4444, ENTITY_LIFECYCLE_CHECKS},
        {"entity_replication_batch", 15, 0x5555, REPLICATION_CHECKS},
        {"handheld_tool", 16, 0xFFFFFFFFFFFFFFFFull, HANDHELD_CHECKS},
    };
    for (const Row& row : rows) {
        std::vector<TestEvent> events = run_scenario(client, row.name, row.call, row.request);
        ASSERT_FALSE(events.empty()) << row.name;
        EXPECT_EQ(lines_of(events), passing(row.name, row.checks)) << row.name;
        for (const TestEvent& event : events) {
            EXPECT_EQ(event.channel, 1) << row.name;
            EXPECT_EQ(event.call_id, row.call) << row.name;
            EXPECT_EQ(event.request, row.request) << row.name;
            if (event.kind == u8(TEST_EVENT_KIND::LOG)) {
                // Running totals are not sent with the lines; the counts are filled in only on the
                // DONE.
                EXPECT_EQ(event.passed, 0);
                EXPECT_EQ(event.failed, 0);
            }
        }
        const TestEvent& done = events.back();
        EXPECT_EQ(done.passed, s32(row.checks.size())) << row.name;
        EXPECT_EQ(done.failed, 0) << row.name;
        EXPECT_TRUE(done.line.empty());
    }

    // One LOG and one DONE byte for byte: header, call id, request, kind, line, counts.
    {
        std::vector<TestEvent> events = run_scenario(client, "world_clock", 0x0102030405060708ull, 0xA1A2A3A4A5A6A7A8ull);
        // One RUN line, 14 checks, one summary and the DONE make 17.
        ASSERT_EQ(events.size(), 17u);
        const std::string first = "[Info] ==== RUN world_clock (server) ====\n";
        // After the three header bytes come the call id and the request, lowest byte first. Their
        // bytes all differ, so swapped fields or a reversed order cannot pass. The kind is 0 for
        // LOG. The text is 42 bytes long, so its length fits the first of the eight length bytes
        // and the other seven are zero.
        Bytes log = {10, 14, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 0,
                     u8(first.size()), 0, 0, 0, 0, 0, 0, 0};
        log.insert(log.end(), first.begin(), first.end());
        // The two 32-bit counts, both zero on a LOG event.
        log.insert(log.end(), 8, 0);
        EXPECT_EQ(events.front().bytes, log);
        // Kind 1, a zero length with no text after it, then 14 passed and 0 failed. The sizes add
        // up to 3 + 8 + 8 + 1 + 8 + 4 + 4 = 36 bytes.
        Bytes done = {10, 14, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 1,
                      0, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(events.back().bytes, done);
        EXPECT_EQ(done.size(), 36u);
    }

    // Names that match no scenario: DONE (0, 1) and nothing before it.
    for (const char* name : {"nope", "World_Clock", "world_clock ", ""}) {
        // Scenario names have to match exactly: different letter case or a trailing space makes a
        // name unknown. The answer still ends in a DONE, so a caller waiting for one does not hang
        // on a misspelled name.
        std::vector<TestEvent> events = run_scenario(client, name, 21, 7);
        ASSERT_EQ(events.size(), 1u) << '"' << name << '"';
        EXPECT_EQ(events[0].kind, u8(TEST_EVENT_KIND::DONE));
        EXPECT_EQ(events[0].passed, 0);
        EXPECT_EQ(events[0].failed, 1);
        EXPECT_EQ(events[0].call_id, 21u);
        EXPECT_EQ(events[0].request, 7u);
    }

    // All seven twice: the same streams, the same rows.
    std::string before = settled_rows(db);
    // Both passes use the same call id and request, since these are part of the compared bytes and
    // would otherwise make the streams differ. The second pass also meets whatever the first left
    // in memory, which the row comparison alone could not reveal.
    std::vector<Bytes> streams[2];
    for (auto& stream : streams)
        for (const char* name : SEVEN)
            for (const TestEvent& event : run_scenario(client, name, 40, 41)) stream.push_back(event.bytes);
    EXPECT_EQ(streams[0], streams[1]);
    EXPECT_EQ(settled_rows(db), before);

    // A second client's login knows no test player.
    ProtocolClient second;
    // This login comes after player_contracts has run twice in this server, so players left behind
    // by the scenario would be announced to the newcomer.
    ASSERT_TRUE(log_in(second, port, "player2"));
    // Packets that arrived ahead of the reply are held in `skipped`. Reading on for another second
    // adds those that follow it, so a name sent on either side of the reply is found.
    std::vector<ClientPacket> login = second.skipped;
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
        if (std::optional<ClientPacket> packet = second.next(100ms)) login.push_back(*packet);
    for (const ClientPacket& packet : login)
        for (std::string_view name : {"contract_liege", "contract_vassal", "contract_rival"})
            EXPECT_FALSE(contains(packet.bytes, name)) << name;

    // A chunk being generated for a client at a scenario key: refused, and the chunk arrives.
    client.skipped.clear();
    ASSERT_TRUE(client.rpc(SUBSCRIBE_CHUNK, u64(50), chunk_key(9031, -9000)));
    // Sent straight after the subscription, while the chunk is still being generated. The scenario
    // must stop at its guard: the single failed check is the entire run, and the pending chunk
    // must not be taken over or removed.
    std::vector<TestEvent> refused = run_scenario(client, "pathfinding_hierarchy", 51, 52);
    EXPECT_EQ(lines_of(refused),
              (std::vector<std::string>{"[Info] ==== RUN pathfinding_hierarchy (server) ====\n",
                                        "[Info] [FAIL] scenario chunk keys are free\n",
                                        "[Info] ==== pathfinding_hierarchy FAILED (0 passed, 1 failed) ====\n"}));
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().passed, 0);
    EXPECT_EQ(refused.back().failed, 1);
    // Chunks at scenario keys come from generation into a group, not from what a run left.
    for (chunk_key key : {chunk_key(9031, -9000), chunk_key(9000, -9000), chunk_key(9108, -9100)}) {
        // The first key was already subscribed to above, and its chunk must still arrive although
        // the scenario was refused. Only the other two need a request of their own.
        if (key != chunk_key(9031, -9000)) {
            ASSERT_TRUE(client.rpc(SUBSCRIBE_CHUNK, u64(60), key));
        }
        std::optional<ClientPacket> ready = client.wait_for(
            [&](const ClientPacket& p) {
                // The key is compared because a login brings CHUNK_READY events for other chunks
                // too. The body holds x at 0, y at 8 and the chunk group at 16.
                return p.is_event(CHUNK_READY) && read_le<s64>(p.body, 0) == key.x && read_le<s64>(p.body, 8) == key.y;
            },
            30s);
        ASSERT_TRUE(ready) << key.x;
        EXPECT_EQ(ready->call_id, 0u) << key.x;                // generated first, not found READY
        EXPECT_NE(read_le<u64>(ready->body, 16), 0u) << key.x;  // in a chunk group
    }

    // No harness line reached the console or the log file.
    std::vector<std::string> files = test_support::list_directory(server.working_directory() + "/logs");
    // Exactly one log file is expected, so the search below covers all that this server logged to
    // disk. The harness lines belong to the client that asked for the run and must stay out of the
    // server's own output.
    ASSERT_EQ(files.size(), 1u);
    std::string file = test_support::read_file(server.working_directory() + "/logs/" + files[0]);
    for (const char* harness : {"[PASS]", "[FAIL]", "==== RUN", "not found in server test registry"}) {
        EXPECT_EQ(file.find(harness), std::string::npos) << harness;
        EXPECT_TRUE(test_support::lines_containing(server, harness).empty()) << harness;
    }
    client.disconnect();
    second.disconnect();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
}

TEST(DebugCommandsWire, PlayerContractsScenarioRunsTwiceAndLeavesNoContract) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    ServerProcess server;
    ASSERT_TRUE(start(server, db, port, "1")) << server.stdout_text();
    ProtocolClient client;
    ASSERT_TRUE(log_in(client, port, "player1"));
    // The second run has to pass the same 15 checks in the same server, which it could not do if
    // contracts or test players from the first were still in the way.
    for (u64 call : {71, 72}) {
        std::vector<TestEvent> events = run_scenario(client, "player_contracts", call, 9);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(lines_of(events), passing("player_contracts", CONTRACT_CHECKS));
        EXPECT_EQ(events.back().passed, 15);
        EXPECT_EQ(events.back().failed, 0);
    }
    EXPECT_EQ(db.query_value("SELECT count(*) FROM player_contracts"), "0");
    // A contract proposed now takes the id after the ten the two runs used.
    ProtocolClient vassal;
    ASSERT_TRUE(log_in(vassal, port, "player2"));
    u64 liege_id = std::stoull(db.query_value("SELECT id FROM users WHERE username = 'player1'"));
    u64 vassal_id = std::stoull(db.query_value("SELECT id FROM users WHERE username = 'player2'"));
    // player1 proposes as liege to player2, with an empty list of terms. Both ids are read from
    // the users table because real accounts are needed here, not the scenario's test players.
    ASSERT_TRUE(client.rpc(u16(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT), u64(80), player_id(liege_id),
                           player_id(vassal_id), std::vector<PlayerContractTerm>(), player_contract_id(0)));
    std::string id;
    // The row is written some time after the command is sent, so the table is polled for about ten
    // seconds. The table was just found empty, so the first id that appears belongs to this
    // proposal.
    for (int i = 0; i < 100 && id.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        id = db.query_value("SELECT id FROM player_contracts");
    }
    // The scenario removes its contracts but does not wind the id counter back: ids 1 to 10 are
    // spent, and the first real contract gets 11.
    EXPECT_EQ(id, "11");
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0);
}

TEST(DebugCommandsWire, AnAccountUnderATestIdRefusesTheContractScenarioAndStillLogsIn) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    {
        // This server runs only to create the tables and has exited before the rows are inserted.
        // The second server therefore finds the account already stored when it starts, as it would
        // for a real player, and can reuse the port.
        ServerProcess migrate;  // the schema first
        ASSERT_TRUE(start(migrate, db, port, nullptr)) << migrate.stdout_text();
        migrate.send_signal(SIGTERM);
        ASSERT_EQ(migrate.wait_exit(60s), 0);
    }
    // The subscription goes in first because the user row refers to it by id.
    ASSERT_EQ(db.exec("INSERT INTO subscriptions VALUES (910102, 's', 'c', 'active')"), "");
    ASSERT_EQ(db.exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                      "VALUES (910102, 'vassal_account', 'x', 'f', 'l', 'e', 910102)"),
              "");
    ServerProcess server;
    ASSERT_TRUE(start(server, db, port, "1")) << server.stdout_text();
    ProtocolClient client;
    ASSERT_TRUE(log_in(client, port, "player1"));
    // The guard fails before any contract check runs, hence 0 passed and 1 failed. The login that
    // follows shows that the refused scenario neither replaced nor removed the account with that
    // id.
    std::vector<TestEvent> events = run_scenario(client, "player_contracts", 5, 6);
    EXPECT_EQ(lines_of(events),
              (std::vector<std::string>{"[Info] ==== RUN player_contracts (server) ====\n",
                                        "[Info] [FAIL] contract test player ids are free\n",
                                        "[Info] ==== player_contracts FAILED (0 passed, 1 failed) ====\n"}));
    ProtocolClient account;
    ASSERT_TRUE(account.connect(port));
    ASSERT_TRUE(account.login("vassal_account"));
    std::optional<ClientPacket> reply =
        account.wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_result, u8(LOGIN_RESULT::OK));
    EXPECT_EQ(reply->login_player, 910102u);
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0);
}

TEST(DebugCommandsWire, WithTheGateShutTheThreeCommandsChangeNothing) {
    // Of the values used in these tests only "1" opens the gate; "true" counts as shut just like
    // "0" or no variable. The cast gives the list one element type, since a bare `nullptr` beside
    // string literals would not compile. Each value gets its own database and server.
    for (const char* gate : {static_cast<const char*>(nullptr), "0", "true"}) {
        SCOPED_TRACE(gate ? gate : "unset");
        TestDatabase db;
        ASSERT_TRUE(db.ok()) << db.error();
        int port = test_support::free_udp_port();
        ServerProcess server;
        ASSERT_TRUE(start(server, db, port, gate)) << server.stdout_text();
        ProtocolClient client;
        std::optional<ClientPacket> reply = login_reply(client, port, "player1");
        ASSERT_TRUE(reply);
        const u64 caller = reply->login_player;
        std::string before = settled_rows(db);

        // A shut gate answers with the same lone DONE as an unknown name, so the caller still gets
        // an end to its request.
        std::vector<TestEvent> events = run_scenario(client, "world_clock", 3, 4);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, u8(TEST_EVENT_KIND::DONE));
        EXPECT_EQ(events[0].passed, 0);
        EXPECT_EQ(events[0].failed, 1);
        ASSERT_TRUE(client.rpc(SET_CLOCK, u64(5), 0.0, 0.0));
        // The call id is part of the test because only a snapshot that answers this request would
        // show that the command was carried out.
        EXPECT_FALSE(client.wait_for([](const ClientPacket& p) { return p.is_event(CLOCK) && p.call_id == 5; }, 1500ms));
        ASSERT_TRUE(client.rpc(CLEAR_WORLD, u64(6)));
        EXPECT_TRUE(server.wait_for_line("Refusing DEBUG_CLEAR_WORLD", 10s));
        // The refusal is already logged at this point. Reading for another half second lets a
        // disconnect that was on its way arrive, so that the two connection checks below mean
        // something.
        for (auto until = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < until;)
            (void)client.next(100ms);
        EXPECT_TRUE(client.connected());
        EXPECT_FALSE(client.enet().disconnected_by_server());
        // One warning for each command, naming the player who sent it, so the three refusals are
        // logged separately and none is repeated.
        for (const char* rpc : {"RUN_SERVER_TEST", "DEBUG_SET_WORLD_CLOCK", "DEBUG_CLEAR_WORLD"})
            EXPECT_EQ(test_support::lines_containing(
                          server, format("[Warning] [Network] Refusing % from player %: debug commands are off.", rpc, caller))
                          .size(),
                      1u)
                << rpc;
        EXPECT_TRUE(test_support::lines_containing(server, "Debug commands are on").empty());
        EXPECT_EQ(settled_rows(db), before);
        // The refused command asked for a clock at zero. The row snapshot leaves the clock out, so
        // this is the check that the stored time was not reset.
        EXPECT_NE(db.query_value("SELECT elapsed_game_seconds FROM world_clock"), "0");
        client.disconnect();
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(60s), 0);
    }
}

// Keeps reading packets for up to 10 seconds, since the disconnect is noticed only while the
// client is being serviced. The disconnect must also carry this exact data value: being dropped
// for another reason, or a timeout, gives false.
bool disconnected_by_reset(ProtocolClient& client) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!client.enet().disconnected_by_server() && std::chrono::steady_clock::now() < until) client.next(100ms);
    return client.enet().disconnected_by_server() && client.enet().disconnect_data() == 0x45565253u;
}

TEST(DebugCommandsWire, ClearWorldDisconnectsEveryoneAndStartsFromAFreshSchema) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    ServerProcess server;
    ASSERT_TRUE(start(server, db, port, "1")) << server.stdout_text();
    // Taken before the first login, so it holds just what the server writes into a new database.
    // The reset must lead back to precisely this.
    const std::string fresh = all_rows(db);
    ProtocolClient first, second;
    std::optional<ClientPacket> first_reply = login_reply(first, port, "player1");
    ASSERT_TRUE(first_reply);
    ASSERT_TRUE(log_in(second, port, "player2"));
    // Waiting for chunks from both logins gives the world something to lose. The check that the
    // rows now differ from `fresh` guards the later equality, which would prove nothing if play
    // had stored no rows.
    ASSERT_TRUE(first.wait_for_event(CHUNK_READY, 30s));
    ASSERT_TRUE(second.wait_for_event(CHUNK_READY, 30s));
    ASSERT_NE(settled_rows(db), fresh);

    ASSERT_TRUE(first.rpc(CLEAR_WORLD, u64(9)));
    EXPECT_TRUE(disconnected_by_reset(first));
    EXPECT_TRUE(disconnected_by_reset(second));
    // The clients are disconnected before the reset has finished, so the rows may be compared only
    // after this line appears.
    ASSERT_TRUE(server.wait_for_line("[Info] [Database] debug_clear_world: reset complete.", 30s)) << server.stdout_text();
    EXPECT_EQ(test_support::lines_containing(server, "debug_clear_world: resetting world state and schema.").size(), 1u);
    // Once for the start of the process and once for the reset, which sets chunk generation up
    // again without a restart.
    EXPECT_EQ(test_support::lines_containing(server, "Chunk generation ready with").size(), 2u);
    EXPECT_EQ(all_rows(db), fresh);

    ProtocolClient again;
    std::optional<ClientPacket> reply = login_reply(again, port, "player3");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_result, u8(LOGIN_RESULT::OK));
    EXPECT_EQ(reply->login_player, first_reply->login_player);  // the counters start again
    EXPECT_EQ(read_le<f32>(reply->bytes, 10), 20992.0f);
    EXPECT_EQ(read_le<f32>(reply->bytes, 14), 512.0f);
    // The debug commands and the scenarios must keep working in the same process after the world
    // was rebuilt.
    std::vector<TestEvent> events = run_scenario(again, "world_clock", 1, 2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().passed, 14);
    EXPECT_EQ(events.back().failed, 0);
    again.disconnect();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0);
}

TEST(DebugCommandsWire, ARefusedSchemaDropReloadsTheStoredStateAboveItsIds) {
    TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    int port = test_support::free_udp_port();
    ServerProcess server;
    ASSERT_TRUE(start(server, db, port, "1")) << server.stdout_text();
    ProtocolClient first;
    std::optional<ClientPacket> reply = login_reply(first, port, "player1");
    ASSERT_TRUE(reply);
    const u64 player1 = reply->login_player;
    ASSERT_TRUE(first.wait_for_event(CHUNK_READY, 30s));
    (void)settled_rows(db);
    // Makes the database itself refuse the reset: raising an exception at the start of the command
    // aborts the schema drop. The function has to exist before the trigger that names it, and
    // PostgreSQL lets only a superuser create event triggers, so the test role needs that right.
    ASSERT_EQ(db.exec("CREATE FUNCTION refuse_drop() RETURNS event_trigger LANGUAGE plpgsql AS "
                      "$$ BEGIN RAISE EXCEPTION 'schema drops are refused here'; END $$"),
              "");
    // The tag filter limits the refusal to DROP SCHEMA, so other schema commands still go through.
    ASSERT_EQ(db.exec("CREATE EVENT TRIGGER refuse_drop ON ddl_command_start WHEN TAG IN ('DROP SCHEMA') "
                      "EXECUTE FUNCTION refuse_drop()"),
              "");
    const std::string rows = all_rows(db);
    // Counter ids only: generated ids carry bit 62.
    const u64 max_entity =
        std::stoull(db.query_value("SELECT coalesce(max(id), 0) FROM entities WHERE id < (1::bigint << 62)"));
    const u64 max_stack = std::stoull(db.query_value("SELECT coalesce(max(id), 0) FROM item_stacks"));

    ASSERT_TRUE(first.rpc(CLEAR_WORLD, u64(9)));
    EXPECT_TRUE(disconnected_by_reset(first));
    // The clients are dropped even though the reset fails, because the world in memory is
    // discarded and loaded again either way. Reading the rows has to wait until this line reports
    // the reload.
    ASSERT_TRUE(server.wait_for_line(
        "[Error] [Database] debug_clear_world: schema reset failed; reloaded the stored state.", 30s))
        << server.stdout_text();
    EXPECT_TRUE(test_support::lines_containing(server, "reset complete.").empty());
    EXPECT_EQ(all_rows(db), rows);

    ProtocolClient again;
    // player1 must come back under the old id, which shows that the accounts were loaded again and
    // not created anew.
    reply = login_reply(again, port, "player1");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->login_player, player1);
    // A new player's unit and bundle take ids above every stored one.
    ProtocolClient newcomer;
    ASSERT_TRUE(login_reply(newcomer, port, "player2"));
    ASSERT_TRUE(newcomer.wait_for_event(CHUNK_READY, 30s));
    std::string newer;
    // Polls until the new player's rows are stored. `bool_and` demands that each of their ids lies
    // above the old maximum. `concat_ws` skips nulls, so a player with no item stacks yet gives
    // "t" instead of "t,t", and one with no entity gives no row; the loop therefore also waits for
    // both kinds to exist.
    for (int i = 0; i < 100 && newer != "t,t"; ++i) {
        std::this_thread::sleep_for(100ms);
        newer = db.query_value(format("SELECT concat_ws(',', bool_and(e.id > %), (SELECT bool_and(id > %) FROM "
                                      "item_stacks WHERE owner_id = u.id)) FROM users u JOIN entities e ON "
                                      "e.owner_id = u.id WHERE u.username = 'player2' GROUP BY u.id",
                                      max_entity, max_stack));
    }
    EXPECT_EQ(newer, "t,t");
    again.disconnect();
    newcomer.disconnect();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(60s), 0);
}

}  // namespace
