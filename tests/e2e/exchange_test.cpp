// The exchange through the binary: two players whose assets at an Exchange were stored by SQL
// trade over the wire with escrow; the commands' refusals answer with their exact results and
// lines; a worker unit carries a deposit in and a withdrawal out; the books, fills and assets
// come back after a stop with the same ids and the same age order; and after kills that follow
// fills the committed rows still hold every Gold coin and every item.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/format.h"
#include "game/block/exchange.h"
#include "game/coordinates.h"
#include "game/item/item_stack.h"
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
using test_support::ServerProcess;

namespace {

constexpr u16 ASK = u16(RPC_CLIENT_ID::ASK_ORDER);
constexpr u16 BID = u16(RPC_CLIENT_ID::BID_ORDER);
constexpr u16 CANCEL = u16(RPC_CLIENT_ID::CANCEL_ORDER);
constexpr u16 DEPOSIT = u16(RPC_CLIENT_ID::EXCHANGE_DEPOSIT);
constexpr u16 WITHDRAW = u16(RPC_CLIENT_ID::EXCHANGE_WITHDRAW);
constexpr u16 GET_ASKS = u16(RPC_CLIENT_ID::GET_ASK_ORDERS);
constexpr u16 GET_BIDS = u16(RPC_CLIENT_ID::GET_BID_ORDERS);
constexpr u16 GET_ITEMS = u16(RPC_CLIENT_ID::GET_EXCHANGE_ITEMS);
constexpr u16 GET_FILLS = u16(RPC_CLIENT_ID::GET_TRANSACTIONS);
constexpr u16 SUBSCRIBE = u16(RPC_CLIENT_ID::SUBSCRIBE_TO_EXCHANGE);
constexpr u16 DESUBSCRIBE = u16(RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE);
constexpr u16 SUBSCRIBE_CHUNK = u16(RPC_CLIENT_ID::SUBSCRIBE_CHUNK);
constexpr u16 RESULT = u16(RPC_SERVER_ID::EXCHANGE_ACTION_RESULT);
constexpr u16 ITEMS_SNAPSHOT = u16(RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT);
constexpr u16 CHUNK_READY = u16(RPC_SERVER_ID::CHUNK_READY);
constexpr u8 ORDER = u8(OBJECT_TYPE::ORDER);
constexpr u8 TRANSACTION = u8(OBJECT_TYPE::TRANSACTION);
constexpr u8 BERRY = u8(ITEM_TYPE::BERRY);
constexpr u8 GOLD = u8(ITEM_TYPE::GOLD);
constexpr u8 ASKORDER = u8(ORDER_TYPE::ASKORDER);
constexpr u8 BIDORDER = u8(ORDER_TYPE::BIDORDER);
constexpr u64 EXCHANGE = 900000;
constexpr s64 SEEDED_GOLD = 1000;   // the buyer's at the exchange
constexpr s64 SEEDED_BERRY = 40;    // the seller's at the exchange
constexpr s64 STARTING_GOLD = 1000;  // each player's starting bundle

struct Client {
    std::string name;
    std::unique_ptr<ProtocolClient> client = std::make_unique<ProtocolClient>();
    u64 id = 0;
    u64 next_call = 1000;
};

bool start(ServerProcess& server, const test_support::TestDatabase& db, int port) {
    return server.start({.args = {"--port", std::to_string(port), "--database-url", db.url()}}) &&
           server.wait_for_line("heartbeat frame=", 30s);
}

::testing::AssertionResult log_in(Client& player, int port) {
    player.client = std::make_unique<ProtocolClient>();
    if (!player.client->connect(port)) return ::testing::AssertionFailure() << player.name << ": no connection";
    if (!player.client->login(player.name)) return ::testing::AssertionFailure() << player.name << ": not sent";
    std::optional<ClientPacket> reply =
        player.client->wait_for([](const ClientPacket& p) { return p.type == PACKET_TYPE::LOGIN_REPLY; }, 20s);
    if (!reply || reply->login_result != u8(LOGIN_RESULT::OK))
        return ::testing::AssertionFailure() << player.name << ": no OK reply";
    player.id = reply->login_player;
    return ::testing::AssertionSuccess();
}

// A reader over a received body, for the server's own record codecs.
Packet reader(const Bytes& body) {
    Packet packet;
    packet.data = const_cast<u8*>(body.data());
    packet.count = s64(body.size());
    packet.capacity = s64(body.size());
    return packet;
}

template <class Record>
std::vector<Record> snapshot_records(const Bytes& body) {
    Packet packet = reader(body);
    world_tile tile;
    block_id exchange;
    std::vector<Record> records;
    if (!packet_read(packet, &tile) || !packet_read(packet, &exchange) || !packet_read(packet, &records)) return {};
    return records;
}

struct Assets {
    std::vector<ItemStack> stacks;
    std::vector<ItemSlot> slots;
};
Assets items_of(const Bytes& body) {
    Packet packet = reader(body);
    world_tile tile;
    block_id exchange;
    Assets assets;
    (void)(packet_read(packet, &tile) && packet_read(packet, &exchange) && packet_read(packet, &assets.stacks) &&
           packet_read(packet, &assets.slots));
    return assets;
}
// The sums by class and state ("Berry:40:0 Gold:980:2"), class names in order, free first: a
// release or a fill may split or join stacks, the holdings stay.
std::string assets_text(const Assets& assets) {
    std::map<std::pair<std::string, u8>, s64> sums;
    for (const ItemStack& stack : assets.stacks) sums[{std::string(stack.item_type.name()), u8(stack.state)}] += stack.count;
    std::string out;
    for (const auto& [key, count] : sums) out += format("%:%:% ", key.first, count, key.second);
    return out;
}
template <class OrderT>
std::string orders_text(const std::vector<OrderT>& orders) {
    std::string out;
    for (const OrderT& order : orders)
        out += format("%:%@%x% ", u64(order.id), u64(order.owner_id), order.price, order.volume);
    return out;
}
std::string fills_text(const std::vector<Transaction>& fills) {
    std::string out;
    for (const Transaction& fill : fills)
        out += format("%:%<-%@%x% ", u64(fill.id), u64(fill.buyer_id), u64(fill.seller_id), fill.price, fill.volume);
    return out;
}

class ExchangeThroughTheBinary : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(db.ok()) << db.error();
        port = test_support::free_udp_port();
        // A first start makes both accounts with their homes; the exchange and its assets are
        // stored while the server is down.
        server = std::make_unique<ServerProcess>();
        ASSERT_TRUE(start(*server, db, port)) << server->stdout_text();
        ASSERT_TRUE(log_in(buyer, port));
        ASSERT_TRUE(log_in(seller, port));
        stop();
        std::string home = db.query_value(format("SELECT concat_ws(',', x, y) FROM chunk_claims WHERE owner_id = %",
                                                 buyer.id));
        ASSERT_NE(home.find(','), std::string::npos);
        s64 hx = std::stoll(home.substr(0, home.find(','))), hy = std::stoll(home.substr(home.find(',') + 1));
        tile = world_tile(hx * 32 + 20, hy * 32 + 20);
        ASSERT_EQ(db.exec(format("DELETE FROM blocks WHERE x = % AND y = %", tile.x, tile.y)), "");
        ASSERT_EQ(db.exec(format("INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, "
                                 "data) VALUES (%, (SELECT id FROM block_types WHERE name = 'Exchange'), %, %, %, "
                                 "100, 0, 1, '{}')",
                                 EXCHANGE, buyer.id, tile.x, tile.y)),
                  "");
        seed_stack(990001, buyer.id, "Gold", SEEDED_GOLD, 0);
        seed_stack(990002, seller.id, "Berry", SEEDED_BERRY, 1);
        ASSERT_TRUE(restart());
        // The seeded stacks and both starting bundles.
        gold_total = std::to_string(SEEDED_GOLD + 2 * STARTING_GOLD);
        berry_total = std::to_string(SEEDED_BERRY);
        ASSERT_TRUE(poll(gold_sum_sql(), gold_total)) << db.query_value(gold_sum_sql());
        ASSERT_EQ(db.query_value(berry_sum_sql()), berry_total);
    }
    void TearDown() override {
        if (server) stop();
    }

    void seed_stack(u64 id, u64 owner, const char* item, s64 count, s64 index) {
        ASSERT_EQ(db.exec(format("INSERT INTO item_stacks(id, item_type, count, state, owner_id) VALUES (%, (SELECT id "
                                 "FROM item_types WHERE name = '%'), %, 0, %)",
                                 id, item, count, owner)),
                  "");
        ASSERT_EQ(db.exec(format("INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, slot_index, state) "
                                 "VALUES (%, 5, %, %, %, %, 4)",
                                 id, EXCHANGE, tile.x, tile.y, index)),
                  "");
    }
    // Every Gold coin and Berry of the two players, wherever it lies, consumed stacks left out.
    std::string gold_sum_sql() const { return sum_sql("Gold"); }
    std::string berry_sum_sql() const { return sum_sql("Berry"); }
    std::string sum_sql(const char* item) const {
        return format("SELECT coalesce(sum(s.count), 0) FROM item_stacks s JOIN item_types t ON t.id = s.item_type "
                      "WHERE t.name = '%' AND s.owner_id IN (%, %) AND s.state & 1 = 0",
                      item, buyer.id, seller.id);
    }

    void stop(int sig = SIGTERM) {
        server->send_signal(sig);
        std::optional<int> status = server->wait_exit(60s);
        if (sig == SIGTERM) {
            EXPECT_EQ(status, 0) << server->stderr_text();
        }
        server.reset();
    }
    // A start on the same database; both players log in again and watch the exchange's chunk
    // (its hydration rebuilds the books).
    ::testing::AssertionResult restart() {
        server = std::make_unique<ServerProcess>();
        if (!start(*server, db, port)) return ::testing::AssertionFailure() << server->stdout_text();
        for (Client* player : {&buyer, &seller}) {
            if (auto logged = log_in(*player, port); !logged) return logged;
            (void)player->client->rpc(SUBSCRIBE_CHUNK, 1, tile_to_chunk(tile, 0));
            auto ready = player->client->wait_for(
                [&](const ClientPacket& p) {
                    return p.is_event(CHUNK_READY) && read_le_s64(p.body, 0) == (tile.x >> 5) &&
                           read_le_s64(p.body, 8) == (tile.y >> 5);
                },
                60s);
            if (!ready) return ::testing::AssertionFailure() << player->name << ": the exchange's chunk never came";
        }
        return ::testing::AssertionSuccess();
    }
    static s64 read_le_s64(const Bytes& bytes, size_t at) { return test_support::read_le<s64>(bytes, at); }

    template <class... Args>
    u64 send(Client& player, u16 rpc, const Args&... args) {
        u64 call = player.next_call++;
        EXPECT_TRUE(player.client->rpc(rpc, call, args...));
        return call;
    }
    // The answer to a call: the event under the call id.
    std::optional<ClientPacket> answer(Client& player, u64 call, u16 event) {
        return player.client->wait_for([&](const ClientPacket& p) { return p.is_event(event) && p.call_id == call; },
                                       10s);
    }
    // The action result of a call as its byte, -1 when none came; the packet must be 36 bytes.
    int result_of(Client& player, u64 call) {
        std::optional<ClientPacket> packet = answer(player, call, RESULT);
        if (!packet) return -1;
        EXPECT_EQ(packet->bytes.size(), 36u);
        return packet->bytes.back();
    }
    std::vector<AskOrder> asks(Client& player) {
        auto packet = answer(player, send(player, GET_ASKS, tile, block_id(EXCHANGE)), u16(RPC_SERVER_ID::ASK_ORDERS_SNAPSHOT));
        return packet ? snapshot_records<AskOrder>(packet->body) : std::vector<AskOrder>{};
    }
    std::vector<BidOrder> bids(Client& player) {
        auto packet = answer(player, send(player, GET_BIDS, tile, block_id(EXCHANGE)), u16(RPC_SERVER_ID::BID_ORDERS_SNAPSHOT));
        return packet ? snapshot_records<BidOrder>(packet->body) : std::vector<BidOrder>{};
    }
    std::vector<Transaction> fills(Client& player) {
        auto packet = answer(player, send(player, GET_FILLS, tile, block_id(EXCHANGE)),
                             u16(RPC_SERVER_ID::TRANSACTIONS_SNAPSHOT));
        return packet ? snapshot_records<Transaction>(packet->body) : std::vector<Transaction>{};
    }
    Assets assets(Client& player) {
        auto packet = answer(player, send(player, GET_ITEMS, tile, block_id(EXCHANGE)), ITEMS_SNAPSHOT);
        return packet ? items_of(packet->body) : Assets{};
    }
    bool line(const std::string& text) { return server->wait_for_line(text, 10s); }
    // Waits (bounded) until the query gives the value.
    bool poll(const std::string& sql, const std::string& expected, std::chrono::seconds deadline = 20s) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (db.query_value(sql) == expected) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string exchange_gold_sql(u64 owner) const {
        return format("SELECT coalesce(sum(s.count), 0) FROM item_stacks s JOIN item_slots l ON l.stack_id = s.id JOIN "
                      "item_types t ON t.id = s.item_type WHERE l.owner_kind = 5 AND l.owner_key = % AND t.name = "
                      "'Gold' AND s.owner_id = % AND s.state & 1 = 0",
                      EXCHANGE, owner);
    }

    test_support::TestDatabase db;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    Client buyer{"buyer"};
    Client seller{"seller"};
    world_tile tile;
    std::string gold_total, berry_total;
};

TEST_F(ExchangeThroughTheBinary, RefusalsAnswerWithTheirResultsAndLines) {
    const world_tile elsewhere(tile.x + 64, tile.y);
    const block_id ex(EXCHANGE);
    constexpr int NONE = -1;
    struct Case {
        const char* what;
        u16 rpc;
        std::function<u64()> send;
        int result;
        std::string line;
    };
    Client& b = buyer;
    std::vector<Case> cases = {
        {"volume 0 and price 0: only the volume line", BID, [&] { return send(b, BID, tile, ex, BERRY, s64(0), s64(0)); },
         NONE, "[Warning] [Network] Some asshole tried to make a limit order with 0 volume."},
        {"price 0", ASK, [&] { return send(b, ASK, tile, ex, BERRY, s64(0), s64(1)); }, NONE,
         "[Warning] [Network] Some asshole tried to make a limit order with 0 price."},
        {"a bid over the Gold limit", BID, [&] { return send(b, BID, tile, ex, BERRY, s64(1) << 62, s64(2)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"an ask at that price passes the limit and lacks items", ASK,
         [&] { return send(b, ASK, tile, ex, BERRY, s64(1) << 62, s64(2)); },
         int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS), ""},
        {"a bid for Gold", BID, [&] { return send(b, BID, tile, ex, GOLD, s64(1), s64(1)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"a bid for an Axe", BID, [&] { return send(b, BID, tile, ex, u8(ITEM_TYPE::AXE), s64(1), s64(1)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"a bid for no item", BID, [&] { return send(b, BID, tile, ex, u8(200), s64(1), s64(1)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"the exchange's id with a tile of another chunk", BID,
         [&] { return send(b, BID, elsewhere, ex, BERRY, s64(1), s64(1)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"a bid beyond the escrow", BID, [&] { return send(b, BID, tile, ex, BERRY, s64(1001), s64(1)); },
         int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD), ""},
        {"a deposit of more Gold than the player carries", DEPOSIT,
         [&] { return send(b, DEPOSIT, tile, ex, GOLD, s64(1000000)); },
         int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS), ""},
        {"the same withdrawal", WITHDRAW, [&] { return send(b, WITHDRAW, tile, ex, GOLD, s64(1000000)); },
         int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD), ""},
        {"a withdrawal of Berries the player has none of", WITHDRAW,
         [&] { return send(b, WITHDRAW, tile, ex, BERRY, s64(1)); }, int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS),
         ""},
        {"a deposit of amount 0", DEPOSIT, [&] { return send(b, DEPOSIT, tile, ex, GOLD, s64(0)); },
         int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST), ""},
        {"subscribing", SUBSCRIBE, [&] { return send(b, SUBSCRIBE, tile, ex); }, NONE,
         format("[Info] [Network] Player buyer subscribed to the exchange at {%, %}", tile.x, tile.y)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u64 call = c.send();
        if (c.result != NONE) {
            EXPECT_EQ(result_of(buyer, call), c.result);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(line(c.line)) << test_support::joined(server->lines());
        }
    }
    EXPECT_EQ(test_support::lines_containing(*server, "Some asshole").size(), 2u);

    // The seller's order; the buyer may not cancel it; the seller's own cancel leaves the
    // order listed until the frame flush and a second cancel changes nothing.
    EXPECT_EQ(result_of(seller, send(seller, ASK, tile, ex, BERRY, s64(9), s64(4))), int(EXCHANGE_ACTION_RESULT::OK));
    std::vector<AskOrder> resting = asks(buyer);
    ASSERT_EQ(resting.size(), 1u);
    u64 ask_id = u64(resting[0].id);
    send(buyer, CANCEL, tile, ex, ASKORDER, ask_id);
    EXPECT_TRUE(line(format("[Warning] [Network] Player % tried to cancel ask order % they don't own.", buyer.id, ask_id)));
    EXPECT_EQ(asks(buyer).size(), 1u);
    send(seller, CANCEL, tile, ex, ASKORDER, ask_id);
    send(seller, CANCEL, tile, ex, ASKORDER, ask_id);
    // The DESTROY of the cancelled order reaches every player at the flush: 36 bytes.
    std::optional<ClientPacket> destroyed = buyer.client->wait_for_replication(REPLICATION_TYPE::DESTROY, ORDER, 10s);
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->bytes.size(), 36u);
    EXPECT_EQ(destroyed->body[0], ASKORDER);
    EXPECT_EQ(test_support::read_le<u64>(destroyed->body, 25), ask_id);
    // The escrow came back once.
    EXPECT_EQ(assets_text(assets(seller)), format("Berry:%:0 ", SEEDED_BERRY));

    // Subscribing twice leaves one entry: one fill record per fill.
    send(buyer, SUBSCRIBE, tile, ex);
    EXPECT_EQ(result_of(seller, send(seller, ASK, tile, ex, BERRY, s64(5), s64(4))), int(EXCHANGE_ACTION_RESULT::OK));
    buyer.client->skipped.clear();
    EXPECT_EQ(result_of(buyer, send(buyer, BID, tile, ex, BERRY, s64(6), s64(3))), int(EXCHANGE_ACTION_RESULT::OK));
    int transaction_records = 0, updates = 0;
    for (const ClientPacket& packet : buyer.client->skipped) {
        if (packet.is_replication(REPLICATION_TYPE::UPSERT, TRANSACTION)) {
            ++transaction_records;
            EXPECT_EQ(packet.bytes.size(), 85u);
        }
        if (packet.is_replication(REPLICATION_TYPE::UPDATE, ORDER)) {
            ++updates;
            EXPECT_EQ(packet.bytes.size(), 79u);
        }
    }
    EXPECT_EQ(transaction_records, 1);
    EXPECT_EQ(updates, 1);
    // Unsubscribed: no records any more.
    send(buyer, DESUBSCRIBE, tile, ex);
    EXPECT_TRUE(line(format("[Info] [Network] Player buyer desubscribed from the exchange at {%, %}", tile.x, tile.y)));
    buyer.client->skipped.clear();
    EXPECT_EQ(result_of(buyer, send(buyer, BID, tile, ex, BERRY, s64(6), s64(1))), int(EXCHANGE_ACTION_RESULT::OK));
    for (const ClientPacket& packet : buyer.client->skipped)
        EXPECT_FALSE(packet.is_replication(REPLICATION_TYPE::UPSERT, TRANSACTION));
    // The buyer paid the ask's price: 4 x 5 Gold, 4 Berries; the seller holds the rest.
    EXPECT_EQ(assets_text(assets(buyer)), format("Berry:4:0 Gold:%:0 ", SEEDED_GOLD - 20));
    EXPECT_EQ(assets_text(assets(seller)), format("Berry:%:0 Gold:20:0 ", SEEDED_BERRY - 4));
    std::vector<Transaction> two = fills(seller);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(fills_text(two), format("%:%<-%@5x3 %:%<-%@5x1 ", u64(two[0].id), buyer.id, seller.id, u64(two[1].id),
                                      buyer.id, seller.id));
}

TEST_F(ExchangeThroughTheBinary, AUnitCarriesADepositInAndAWithdrawalOut) {
    const block_id ex(EXCHANGE);
    // The starting bundle reaches the player's pool a moment after the login: the deposit is
    // asked again until it is covered.
    int deposited = -1;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        deposited = result_of(buyer, send(buyer, DEPOSIT, tile, ex, GOLD, s64(10)));
        if (deposited < 0) break;
        if (deposited != int(EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS)) break;
        // A logged-in client never goes quiet (the group statistics come ten times a second), so
        // the pause before asking again is a fixed span, not a wait for silence.
        for (auto pause = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < pause;)
            (void)buyer.client->next(50ms);
    }
    ASSERT_EQ(deposited, int(EXCHANGE_ACTION_RESULT::TASK_CREATED));
    auto unit_lines = [&] { return test_support::joined(test_support::lines_containing(*server, "task")); };
    // The unit's drop ends in the snapshot of the new holdings (under no call id).
    auto snapshot_with = [&](const std::string& holdings) {
        return buyer.client->wait_for(
            [&](const ClientPacket& p) {
                return p.is_event(ITEMS_SNAPSHOT) && p.call_id == 0 && assets_text(items_of(p.body)) == holdings;
            },
            60s);
    };
    ASSERT_TRUE(snapshot_with(format("Gold:%:0 ", SEEDED_GOLD + 10))) << unit_lines();
    buyer.client->skipped.clear();
    EXPECT_EQ(result_of(buyer, send(buyer, WITHDRAW, tile, ex, GOLD, s64(5))), int(EXCHANGE_ACTION_RESULT::TASK_CREATED));
    // Reserved at once (the snapshot comes before the answer), gone from the exchange once the
    // unit has taken it.
    bool reserved_shown = false;
    for (const ClientPacket& packet : buyer.client->skipped)
        reserved_shown |= packet.is_event(ITEMS_SNAPSHOT) && packet.call_id == 0 &&
                          assets_text(items_of(packet.body)) == format("Gold:%:0 Gold:5:2 ", SEEDED_GOLD + 5);
    EXPECT_TRUE(reserved_shown);
    EXPECT_TRUE(snapshot_with(format("Gold:%:0 ", SEEDED_GOLD + 5))) << unit_lines();
    EXPECT_TRUE(poll(exchange_gold_sql(buyer.id), std::to_string(SEEDED_GOLD + 5), 10s))
        << db.query_value(exchange_gold_sql(buyer.id));
    EXPECT_TRUE(poll(gold_sum_sql(), gold_total, 10s)) << db.query_value(gold_sum_sql());
}

TEST_F(ExchangeThroughTheBinary, BooksFillsAndAssetsSurviveAStopAndKillsLoseNoCoin) {
    const block_id ex(EXCHANGE);
    // Two asks at 7 (the older first), one at 8, a bid at 6 resting under them, one fill.
    for (auto [price, volume] : {std::pair<s64, s64>{7, 2}, {7, 3}, {8, 1}, {9, 2}})
        ASSERT_EQ(result_of(seller, send(seller, ASK, tile, ex, BERRY, price, volume)), int(EXCHANGE_ACTION_RESULT::OK));
    ASSERT_EQ(result_of(buyer, send(buyer, BID, tile, ex, BERRY, s64(6), s64(2))), int(EXCHANGE_ACTION_RESULT::OK));
    ASSERT_EQ(result_of(buyer, send(buyer, BID, tile, ex, BERRY, s64(9), s64(1))), int(EXCHANGE_ACTION_RESULT::OK));
    std::string asks_before = orders_text(asks(buyer));
    std::string bids_before = orders_text(bids(buyer));
    std::string fills_before = fills_text(fills(buyer));
    std::string buyer_assets = assets_text(assets(buyer));
    std::string seller_assets = assets_text(assets(seller));
    ASSERT_EQ(fills(buyer).size(), 1u);
    u64 highest_ask = 0;
    for (const AskOrder& order : asks(buyer)) highest_ask = std::max(highest_ask, u64(order.id));

    stop();
    ASSERT_TRUE(restart());
    // The filled ask (its volume at 0) left at the flush before the stop.
    EXPECT_EQ(orders_text(asks(buyer)), asks_before);
    EXPECT_EQ(orders_text(bids(buyer)), bids_before);
    EXPECT_EQ(fills_text(fills(buyer)), fills_before);
    EXPECT_EQ(assets_text(assets(buyer)), buyer_assets);
    EXPECT_EQ(assets_text(assets(seller)), seller_assets);

    // The first fill took one of the older ask at 7. A crossing bid now takes the rest of that
    // one before the younger one at the same price: age survived the restart.
    std::vector<AskOrder> before = asks(buyer);
    ASSERT_EQ(before.size(), 4u);
    ASSERT_EQ(before[0].volume, 1);
    ASSERT_EQ(result_of(buyer, send(buyer, BID, tile, ex, BERRY, s64(7), s64(3))), int(EXCHANGE_ACTION_RESULT::OK));
    std::vector<Transaction> after = fills(buyer);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].volume, 1);
    EXPECT_EQ(after[2].volume, 2);
    EXPECT_GT(u64(after[1].id), u64(after[0].id));
    EXPECT_EQ(orders_text(asks(buyer)), format("%:%@7x1 %:%@8x1 %:%@9x2 ", u64(before[1].id), seller.id,
                                               u64(before[2].id), seller.id, u64(before[3].id), seller.id));
    // New orders take ids above the stored ones.
    ASSERT_EQ(result_of(seller, send(seller, ASK, tile, ex, BERRY, s64(50), s64(1))), int(EXCHANGE_ACTION_RESULT::OK));
    std::vector<AskOrder> newest = asks(buyer);
    EXPECT_GT(u64(newest.back().id), highest_ask);

    // Kills right after fills: whatever was committed holds every coin and every Berry.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        (void)send(seller, ASK, tile, ex, BERRY, s64(2), s64(1));
        (void)send(buyer, BID, tile, ex, BERRY, s64(3), s64(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30 * round));
        stop(SIGKILL);
        EXPECT_EQ(db.query_value(gold_sum_sql()), gold_total);
        EXPECT_EQ(db.query_value(berry_sum_sql()), berry_total);
        ASSERT_TRUE(restart());
    }
}

}  // namespace
