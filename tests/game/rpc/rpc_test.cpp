// The RPC tables on the wire: the event bytes and their senders, and the command dispatcher over a
// real client host in process (its peers bound to players as a login binds them).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/context.h"
#include "game/player.h"
#include "game/record_codecs.h"
#include "game/server/chunk_subscriptions.h"
#include "game/server/connections.h"
#include "game/server/rpc_dispatch.h"
#include "game/server/rpc_events.h"
#include "tests/support/in_process_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ClientPacket;
using test_support::InProcessServer;
using test_support::ProtocolClient;

// Little-endian bytes of plain values, appended in order.
template <class... T>
Bytes le(const T&... values) {
    // The fold in put runs left to right, so the bytes follow the argument order. Each value takes
    // exactly sizeof its type, so callers must spell the type: u8(1) adds one byte, s64(1) adds
    // eight. Values are appended one at a time, so no struct padding gets in. The bytes are copied
    // from memory as they lie, which is little-endian only on a little-endian host.
    Bytes out;
    auto put = [&out](const auto& value) {
        const auto* p = reinterpret_cast<const unsigned char*>(&value);
        out.insert(out.end(), p, p + sizeof value);
    };
    (put(values), ...);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Eleven bytes: the type byte 10, two for the event id and eight for the call id. The payload
// starts at offset 11.
Bytes event_header(u16 id, u64 call_id) { return le(u8(10), id, call_id); }

// Uses EXPECT because a function that returns a value cannot hold an ASSERT. An unknown name fails
// the test, but the lookup's type is still returned and the test goes on.
Type class_named(std::string_view name) {
    TypeLookup lookup = cdo_name_to_type(name);
    EXPECT_TRUE(lookup.found) << name;
    return lookup.type;
}

// ---------------------------------------------------------------------------------------------
// Events

TEST(RpcEvents, EachEventIsItsHeaderWithTheContextsCallIdThenItsPayload) {
    ItemStack stack;
    stack.id = 5;
    stack.owner_id = 6;
    stack.item_type = class_named("Log");
    stack.count = 12;
    ItemSlot slot;
    slot.stack_id = 5;
    PlayerContract contract;
    contract.id = 77;
    contract.term_count = 1;
    contract.terms[0].text_length = 3;

    // The codecs' own array writer is the reference for the spans.
    auto written = [](const auto& value) {
        // Taking the span bytes from packet_write means the cases that use it check where a span
        // stands in the event, not how the codec lays out an element. The golden sizes further
        // down pin the element widths.
        Packet packet;
        packet_write(packet, value);
        return test_support::packet_bytes(packet);
    };

    // pack is a deferred call, not a ready packet, because the call id is taken from the context
    // while packing. Packed while the table is built, every event would carry the id of the outer
    // context.
    struct Case {
        const char* name;
        u64 call_id;
        std::function<Packet()> pack;
        Bytes expected;
    };
    const Case cases[] = {
        {"PLAYER_LOGIN of 7 outside a call", 0, [] { return pack_rpc_player_login(7); },
         Bytes{10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
        {"PLAYER_CONTRACT_SNAPSHOT without contracts", 0, [] { return pack_rpc_player_contract_snapshot({}); },
         event_header(8, 0) + le(s64(0))},
        {"PLAYER_CONTRACT_SNAPSHOT of one contract", 0,
         [&] { return pack_rpc_player_contract_snapshot(std::vector<PlayerContract>{contract}); },
         event_header(8, 0) + written(std::vector<PlayerContract>{contract})},
        {"CHUNK_READY", 42, [] { return pack_rpc_chunk_ready(chunk_key(-1, 2), chunk_group_id(3), player_id(9)); },
         event_header(4, 42) + le(s64(-1), s64(2), u64(3), u64(9))},
        {"WORLD_CLOCK_SNAPSHOT", 0x1122334455667788ULL, [] { return pack_rpc_world_clock_snapshot(1234.5, 2.0); },
         event_header(17, 0x1122334455667788ULL) + le(1234.5, 2.0)},
        {"TASK_ASSIGNMENT of a task class", 42,
         [] { return pack_rpc_task_assignment(class_named("CraftTask"), entity_id(11), task_id(12)); },
         event_header(13, 42) + le(u8(4), u64(11), u64(12))},
        {"TASK_ASSIGNMENT of a class outside the tasks", 0,
         [] { return pack_rpc_task_assignment(class_named("Log"), entity_id(11), task_id(12)); },
         event_header(13, 0) + le(u8(0), u64(11), u64(12))},
        {"TEST_EVENT with an empty text", 3, [] { return pack_rpc_test_event(99, TEST_EVENT_KIND::DONE, "", 0, 1); },
         event_header(14, 3) + le(u64(99), u8(1), s64(0), s32(0), s32(1))},
        {"EXCHANGE_ACTION_RESULT", 0,
         [] { return pack_rpc_exchange_action_result(world_tile(5, -6), block_id(8), EXCHANGE_ACTION_RESULT::TASK_CREATED); },
         event_header(6, 0) + le(s64(5), s64(-6), u64(8), u8(5))},
        {"EXCHANGE_ITEMS_SNAPSHOT", 0,
         [&] {
             return pack_rpc_exchange_items_snapshot(world_tile(1, 2), block_id(3), std::vector<ItemStack>{stack},
                                                     std::vector<ItemSlot>{slot});
         },
         event_header(7, 0) + le(s64(1), s64(2), u64(3)) + written(std::vector<ItemStack>{stack}) +
             written(std::vector<ItemSlot>{slot})},
        {"BID_ORDERS_SNAPSHOT without orders", 42, [] { return pack_rpc_bid_orders_snapshot(world_tile(1, 2), block_id(3), {}); },
         event_header(2, 42) + le(s64(1), s64(2), u64(3), s64(0))},
    };
    for (const Case& c : cases) {
        // Only the call id differs from the surrounding context. The scope ends with each
        // iteration, so no case sees the id of the one before, and the check after the loop
        // expects 0 again.
        Context copy = context;
        copy.network_rpc_call_id = c.call_id;
        ContextScope scope(copy);
        EXPECT_EQ(test_support::packet_bytes(c.pack()), c.expected) << c.name;
    }
    // The golden sizes.
    EXPECT_EQ(cases[0].expected.size(), 19u);
    // The 11 header bytes and an s64 count of 0 make 19. The next case adds one contract of 4664
    // bytes after the same count, although it has a single term with a text length of 3.
    EXPECT_EQ(cases[1].expected.size(), 19u);
    EXPECT_EQ(cases[2].expected.size(), 19u + 4664u);
    // 11 + 4 * 8: two tile-like coordinates, the group and the player.
    EXPECT_EQ(cases[3].expected.size(), 43u);
    EXPECT_EQ(cases[4].expected.size(), 27u);
    // 11 + 1 + 8 + 8: the task class travels as a single byte, 4 for CraftTask and 0 for a class
    // that is no task.
    EXPECT_EQ(cases[5].expected.size(), 28u);
    EXPECT_EQ(written(slot).size(), 42u);
    // Nothing of the scope is left behind.
    EXPECT_EQ(context.network_rpc_call_id, 0u);
}

// The log is declared before the server, so it is constructed first and destroyed last, and lines
// written while the server starts or stops still find it there. Both outlive TearDown, which
// therefore resets the world while the server object still exists. A failed ASSERT in SetUp keeps
// the test body from running.
class RpcClients : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::reset_test_world();
        ASSERT_TRUE(server.ok());
    }
    void TearDown() override { test_support::reset_test_world(); }

    // Each call hands over what came since the previous one, so a test that loops must drain once
    // per round. An empty result means that nothing arrived within the 60 ms.
    static std::vector<ClientPacket> received(ProtocolClient& client) { return client.drain(60ms); }

    test_support::LogCapture log;
    InProcessServer server;
};

TEST_F(RpcClients, TheThreeSendersReachOnePeerEveryLoggedInPlayerAndAChunksSubscribers) {
    auto first = server.logged_in_client(1);
    // Taken before the second login, because the newest peer stands at the back of the list.
    ENetPeer* first_peer = server.peers().back();
    auto second = server.logged_in_client(2);
    ASSERT_TRUE(first && second);
    add_chunk_subscription(2, chunk_key(4, 4));

    send_rpc_player_logout(first_peer, 10);
    broadcast_rpc_player_login(20);
    send_rpc_craft_finish_to_chunk(chunk_key(4, 4), block_id(30), world_tile(130, 131));
    // Nobody subscribes to chunk (5, 5), so this event must reach neither client. If it leaked,
    // the lists of ids below would have an extra 5.
    send_rpc_craft_finish_to_chunk(chunk_key(5, 5), block_id(31), world_tile(0, 0));

    auto ids = [](const std::vector<ClientPacket>& packets) {
        std::vector<std::pair<u16, int>> out;  // event id, channel
        for (const ClientPacket& packet : packets) out.emplace_back(packet.event_id, packet.channel);
        return out;
    };
    std::vector<ClientPacket> got_first = received(*first);
    std::vector<ClientPacket> got_second = received(*second);
    // The first client gets the logout addressed to its peer and then the login broadcast. The
    // second gets the same broadcast and then the craft event of its chunk, (4, 4). The order
    // within each list is the order of sending.
    EXPECT_EQ(ids(got_first), (std::vector<std::pair<u16, int>>{{11, 0}, {10, 0}}));
    EXPECT_EQ(ids(got_second), (std::vector<std::pair<u16, int>>{{10, 0}, {5, 0}}));
    // Fatal, because the next line indexes the second packet.
    ASSERT_EQ(got_second.size(), 2u);
    EXPECT_EQ(got_second[1].body, le(u64(30), s64(130), s64(131)));
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

// Reads the type byte and hands the rest to the dispatcher, as the command loop does.
Packet dispatch(const Bytes& bytes, ENetPeer* peer) {
    // The reader is returned so that callers can see whether reading failed and where the cursor
    // stopped. The type byte is read through the same reader, so it counts towards the cursor.
    Packet reader;
    init_packet_to_read(reader, bytes.data(), s64(bytes.size()));
    u8 type = 0;
    EXPECT_TRUE(packet_read(reader, &type));
    dispatch_rpc_client(reader, peer);
    return reader;
}

// The counterpart of event_header for requests: also 11 bytes, but with type byte 9.
Bytes rpc_header(u16 id, u64 call_id) { return le(u8(9), id, call_id); }

TEST_F(RpcClients, EveryCommandReadsExactlyItsArgumentsAndOneByteLessIsMalformed) {
    auto client = server.logged_in_client(7);
    ASSERT_TRUE(client);
    ENetPeer* peer = server.peers().back();

    // A term has a fixed width of 288 bytes, whatever its text length says. Row 17 uses two of
    // them: 24 bytes of ids and count, 576 of terms and 8 more make 608 bytes of arguments.
    Bytes term(288, 0);
    std::memcpy(term.data(), le(s64(1)).data(), 8);  // a kind, and a text length of 0
    // The argument bytes of every id, as the client table gives their widths; zero bytes where
    // the value does not matter.
    auto zeros = [](size_t n) { return Bytes(n, 0); };
    const std::vector<std::pair<u16, Bytes>> arguments = {
        {1, zeros(8)},
        {2, zeros(16 + 8 + 1 + 8 + 8)},
        {3, zeros(16 + 8 + 1 + 8 + 8)},
        {4, zeros(8)},
        {5, zeros(16 + 8 + 1 + 8)},
        {6, zeros(8 + 16 + 1 + 1 + 4)},
        {7, {}},
        {8, zeros(8 + 8)},
        {9, zeros(16 + 8)},
        {10, zeros(16 + 8 + 1 + 8)},
        {11, zeros(16 + 8 + 1 + 8)},
        {12, zeros(16 + 16)},
        {13, zeros(16 + 8)},
        {14, zeros(16 + 8)},
        {15, zeros(16 + 8)},
        {16, zeros(16 + 8)},
        {17, le(u64(7), u64(8), s64(2)) + term + term + le(u64(0))},
        {18, zeros(16 + 16)},
        {19, zeros(8)},
        {20, zeros(8 + 16 + 8)},
        {21, le(s64(3)) + Bytes{'a', 'b', 'c'} + le(u64(5))},
        {22, zeros(8)},
        {23, zeros(8)},
        {24, zeros(16 + 8)},
        {25, zeros(16 + 8)},
        {26, zeros(16)},
        {27, zeros(16)},
        {28, zeros(1 + 16)},
        {29, zeros(16)},
        {30, zeros(16 + 16)},
        {31, zeros(16)},
        {32, zeros(16 + 16)},
        {33, zeros(16 + 1)},
        {34, zeros(16)},
        {35, zeros(16 + 8)},
        {36, zeros(16)},
    };
    // A new command changes the last id and fails here until it has a row of its own. The rows are
    // written in id order, one for each id from 1 to 36.
    ASSERT_EQ(arguments.size(), size_t(RPC_CLIENT_ID_LAST));
    ASSERT_EQ(RPC_CLIENT_ID_LAST, 36);

    for (const auto& [id, args] : arguments) {
        SCOPED_TRACE(std::string(enum_member_name(RPC_CLIENT_ID(id))));
        // A byte after the arguments is not read.
        Bytes whole = rpc_header(id, 1) + args + Bytes{0xEE};
        // For id 1 the whole packet is 11 + 8 + 1 = 20 bytes, and the cursor must stop at 19,
        // before the 0xEE. A handler that read too much would take that byte, and one that read
        // too little would stop earlier.
        Packet read = dispatch(whole, peer);
        EXPECT_FALSE(read.failed);
        EXPECT_EQ(read.cursor, s64(whole.size()) - 1);

        Bytes short_by_one = rpc_header(id, 1) + args;
        // Id 7 has no arguments, so the byte lost there is the last one of the call id, and the
        // header itself is cut short.
        short_by_one.pop_back();
        EXPECT_TRUE(dispatch(short_by_one, peer).failed);

        // Whatever the whole call answered, the short one answered with the ERROR packet, the
        // last on its channel.
        std::vector<Bytes> channel_0;
        // Counted over both dispatches, so a total of 1 also shows that the whole call produced no
        // ERROR.
        s64 errors = 0;
        for (const ClientPacket& packet : received(*client)) {
            errors += packet.type == PACKET_TYPE::ERROR;
            // ENet keeps order only within a channel. A reply to the whole call on another channel
            // may arrive after the ERROR, so only channel 0 can tell which packet came last.
            if (packet.channel == 0) channel_0.push_back(packet.bytes);
        }
        EXPECT_EQ(errors, 1);
        ASSERT_FALSE(channel_0.empty());
        EXPECT_EQ(channel_0.back(), (Bytes{1, 1, 9}));
    }
}

TEST_F(RpcClients, IdsOutsideTheTableAreIgnoredWithoutALineOrAReply) {
    auto client = server.logged_in_client(7);
    ASSERT_TRUE(client);
    ENetPeer* peer = server.peers().back();
    log.clear();
    // The neighbours of the valid range 1 to 36, and the largest value the id can hold.
    for (u16 id : {u16(0), u16(37), u16(0xFFFF)}) {
        Packet read = dispatch(rpc_header(id, 1) + le(s64(1), s64(2)), peer);
        EXPECT_FALSE(read.failed) << id;
        // 1 + 2 + 8: the header is read to its end, and the 16 bytes after it are left alone.
        EXPECT_EQ(read.cursor, 11) << id;
    }
    EXPECT_TRUE(received(*client).empty());
    EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST_F(RpcClients, ACallerWithoutALoggedInPlayerGetsOnlyTheWarningLine) {
    auto stranger = server.client();
    ASSERT_TRUE(stranger->connect(server.port()));
    Player* player = nullptr;
    auto gone = server.logged_in_client(8, &player);
    ASSERT_TRUE(gone);
    // The connection stays open and only the flag is cleared, which differs from the stranger, who
    // never logged in at all. Both must be refused alike.
    player->logged_in = false;
    log.clear();

    // Both commands carry arguments of the full width, 16 bytes for id 26 and 33 for id 10, so a
    // refusal cannot come from their length. The loop adds an id outside the table and a packet
    // that ends after its id.
    Bytes spawn_bed = rpc_header(26, 1) + le(s64(3), s64(4));
    Bytes deposit = rpc_header(10, 1) + le(s64(0), s64(0), u64(1), u8(2), s64(5));
    for (ProtocolClient* client : {stranger.get(), gone.get()})
        for (const Bytes& bytes : {spawn_bed, deposit, rpc_header(0, 1), Bytes{9, 10, 0}}) ASSERT_TRUE(client->send_raw(bytes));
    EXPECT_TRUE(received(*stranger).empty());
    EXPECT_TRUE(received(*gone).empty());

    // The missing call id of the last packet is not reported beyond the command loop's line.
    std::vector<test_support::LoggedLine> lines = log.lines();
    std::vector<std::string> unauthenticated;
    for (const test_support::LoggedLine& line : lines)
        if (line.text == "[Warning] Dropping unauthenticated RPC.") {
            // The word in brackets is part of the text here: the line carries neither flags nor
            // topic bits, unlike the limit order warnings, which are found by their flag.
            EXPECT_EQ(line.flags, 0u);
            EXPECT_EQ(line.bits, 0u);
            unauthenticated.push_back(line.text);
        }
    // Two clients times four packets. The caller is refused before the id or the length matters,
    // so the unknown id and the cut packet get the line as well.
    EXPECT_EQ(unauthenticated.size(), 8u) << log.dump();
    EXPECT_EQ(log.count("Dropped malformed packet of type RPC."), 2) << log.dump();
    s64 connections = log.count_starting("A new client connected");  // the server may see one late
    // Apart from late connection lines, the log holds ten lines: eight refusals and the two for
    // the packets without a call id. Any further line would break the sum.
    EXPECT_EQ(s64(lines.size()) - connections, 8 + 2) << log.dump();
}

TEST(RpcDispatch, CraftOrdersItemByteBecomesAnItemClassAndAnyOtherByteTheEmptyClass) {
    // Bytes 1 and 9 are the ends of the range that names items; 0 and 10 lie just outside it, and
    // 255 is the largest byte.
    const std::pair<u8, const char*> cases[] = {{1, "Berry"}, {5, "Log"}, {9, "RawMeat"}, {0, "Empty"}, {10, "Empty"}, {255, "Empty"}};
    for (const auto& [byte, name] : cases) {
        // There is no header, because read_rpc_arguments starts at the first argument. The two s64
        // form one tuple element, so the item byte is element 3 and the s32 element 4. The
        // negative -6 comes through unchanged: reading does not judge it.
        Bytes bytes = le(u64(4), s64(1), s64(2), u8(3), byte, s32(-6));
        Packet reader;
        init_packet_to_read(reader, bytes.data(), s64(bytes.size()));
        RpcClientRow<RPC_CLIENT_ID::CRAFT_ORDER>::arguments args;
        ASSERT_TRUE(read_rpc_arguments<RPC_CLIENT_ID::CRAFT_ORDER>(reader, &args)) << int(byte);
        EXPECT_EQ(std::get<3>(args).info->name, std::string_view(name)) << int(byte);
        EXPECT_EQ(std::get<4>(args), -6);
        EXPECT_EQ(u64(std::get<0>(args)), 4u);
    }
}

TEST_F(RpcClients, CountsOutsideTheLimitAreMalformedAndAnEmptyNameRunsTheTest) {
    auto client = server.logged_in_client(7);
    ASSERT_TRUE(client);
    // In the first case all 4097 bytes of the name are present, so it is the count that is refused
    // and not a shortage of data.
    const std::pair<const char*, Bytes> malformed[] = {
        {"name of 4097 bytes", rpc_header(21, 1) + le(s64(4097)) + Bytes(4097, 'a') + le(u64(5))},
        {"negative name", rpc_header(21, 1) + le(s64(-1), u64(5))},
        {"4097 terms", rpc_header(17, 1) + le(u64(7), u64(8), s64(4097)) + Bytes(288, 0) + le(u64(0))},
    };
    for (const auto& [name, bytes] : malformed) {
        log.clear();
        ASSERT_TRUE(client->send_raw(bytes));
        std::vector<ClientPacket> got = received(*client);
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].bytes, (Bytes{1, 1, 9})) << name;
        EXPECT_EQ(log.count("Malformed RPC request."), 1) << name;
    }

    // A name of no bytes reaches the handler: no scenario has it.
    ASSERT_TRUE(client->send_raw(rpc_header(21, 0xABCD) + le(s64(0), u64(55))));
    // The event repeats the request's call id 0xABCD and its u64 of 55. The byte 1 after them is
    // the DONE kind from the events table, followed by an empty text. It comes on channel 1,
    // whereas the ERROR packets come on channel 0.
    std::vector<ClientPacket> got = received(*client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].channel, 1);
    EXPECT_EQ(got[0].bytes, event_header(14, 0xABCD) + le(u64(55), u8(1), s64(0), s32(0), s32(1)));
}

TEST_F(RpcClients, ExchangeCommandsAnswerInvalidRequestAfterTheLimitOrderWarnings) {
    auto client = server.logged_in_client(7);
    ASSERT_TRUE(client);
    const Bytes exchange = le(s64(40), s64(-41), u64(42));
    // The answer repeats the call id and the exchange's tile and block id, so the client can match
    // it to its request. The result is the last byte.
    const Bytes invalid = event_header(6, 0x77) + exchange + le(u8(1));
    const char* volume_line = "Some asshole tried to make a limit order with 0 volume.";
    const char* price_line = "Some asshole tried to make a limit order with 0 price.";
    struct Case {
        const char* name;
        Bytes sent;
        std::vector<Bytes> answers;
        std::vector<std::string> warnings;
    };
    // Price stands before volume on the wire, so order(2, -1, 3) is a price of -1 with a volume of
    // 3.
    auto order = [&](u16 id, s64 price, s64 volume) { return rpc_header(id, 0x77) + exchange + le(u8(1), price, volume); };
    // Volume is checked before price: the bid with both at 0 logs only the volume line. Zero and
    // negative values are refused alike, with a warning and no answer, while a deposit of 0 still
    // gets its answer. In the large bid, 2^62 times 2 is 2^63, one more than an s64 can hold, and
    // the answer is still the ordinary one.
    const Case cases[] = {
        {"deposit", rpc_header(10, 0x77) + exchange + le(u8(1), s64(5)), {invalid}, {}},
        {"deposit of nothing", rpc_header(10, 0x77) + exchange + le(u8(1), s64(0)), {invalid}, {}},
        {"withdrawal", rpc_header(11, 0x77) + exchange + le(u8(2), s64(5)), {invalid}, {}},
        {"ask", order(2, 10, 3), {invalid}, {}},
        {"bid", order(3, s64(1) << 62, 2), {invalid}, {}},
        {"bid of no volume and no price", order(3, 0, 0), {}, {volume_line}},
        {"ask of no price", order(2, -1, 3), {}, {price_line}},
        {"ask of negative volume", order(2, 5, -3), {}, {volume_line}},
    };
    for (const Case& c : cases) {
        log.clear();
        ASSERT_TRUE(client->send_raw(c.sent));
        std::vector<Bytes> answers;
        for (const ClientPacket& packet : received(*client)) {
            answers.push_back(packet.bytes);
            EXPECT_EQ(packet.channel, 0) << c.name;
        }
        EXPECT_EQ(answers, c.answers) << c.name;
        EXPECT_EQ(log.warnings(), c.warnings) << c.name;
        for (const test_support::LoggedLine& line : log.lines())
            if (line.flags & LOG_WARNING) {
                // The mask lets the line carry other bits too, as long as the network topic is
                // among them.
                EXPECT_EQ(line.bits & TOPIC_NETWORK, TOPIC_NETWORK) << c.name;
            }
    }
}

}  // namespace
