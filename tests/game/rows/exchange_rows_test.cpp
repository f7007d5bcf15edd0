// The exchange's rows against the real test database: the order and transaction writers with
// their deferral and their start-up caches, the reads of one exchange, the restore of an
// exchange's books from those reads (and what it refuses), and the frame flush's pass over an
// exchange, a rolled-back insert included.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "game/block/exchange.h"
#include "game/chunk.h"
#include "game/id_counters.h"
#include "game/item/berry.h"
#include "game/item/gold.h"
#include "game/item/log.h"
#include "game/server/order_rows.h"
#include "game/server/server.h"
#include "game/server/transaction_rows.h"
#include "tests/game/server/db_test_support.h"
#include "tests/support/test_world.h"

namespace {

constexpr u64 OWNER = 1;  // the development account of every migrated database
constexpr u64 OTHER = 2;
// SetUp inserts this id into blocks before any test runs, so an order or a fill that names it as
// exchange_id refers to a row that exists.
constexpr u64 EXCHANGE = 500;
constexpr world_tile EXCHANGE_TILE{5, 5};

// A constant time tells two kinds of cache entry apart: one mirrored by a create carries 77, one
// loaded from the tables carries the default Timestamp{}.
Timestamp fixed_clock() { return Timestamp{77, 0}; }

// Each test starts with accounts 1 and 2, one exchange block, loaded but empty order caches and
// the server's outbox installed. The connection is synchronous until a test calls start_pipeline,
// and creates are deferred only after that.
class ExchangeRows : public db_test::DbFixture {
public:
    void SetUp() override {
        DbFixture::SetUp();
        test_support::reset_test_world();
        connect_and_migrate(main_db);
        // The account row below names subscription 2, so the subscription goes in first. Account 2
        // then serves as the second owner and as the seller of the fills.
        ASSERT_EQ(db.exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES "
                          "(2, 'b', 'b', 'active')"),
                  "");
        ASSERT_EQ(db.exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) "
                          "VALUES (2, 'other', '', '', '', '', 2)"),
                  "");
        // The load comes before the exchange's insert, which looks up the type id of "Exchange" in
        // main_db.block_types. It also leaves the caches marked as loaded, and without that mark
        // the writers mirror nothing.
        DbResult loaded = db_load_startup_caches(main_db);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        ASSERT_EQ(db.exec(format("INSERT INTO blocks(id, block_type, x, y, health, state, build_progress) VALUES (%, "
                                 "%, 5, 5, 100, 0, 1)",
                                 EXCHANGE, main_db.block_types.ids.at("Exchange"))),
                  "");
        install_server_outbox();
        set_exchange_clock(fixed_clock);
    }
    // The clock and the outbox are hooks set outside the fixture object, so both are put back
    // before the connection they lead to is closed.
    void TearDown() override {
        set_exchange_clock(nullptr);
        install_world_outbox(world_outbox_defaults());
        // A failed ASSERT returns from the test at once and can do so between raising and lowering
        // this flag. Clearing it here keeps that from reaching the next test.
        main_db.frame_flush_active = false;
        db_disconnect(main_db);
        test_support::reset_test_world();
        DbFixture::TearDown();
    }

    s64 item_id(const char* name) const { return main_db.item_types.ids.at(name); }
    // Writes straight to the table, past the writers and their caches, so a cache sees the row
    // only after another load. Price and volume are pasted in as bare SQL text, which lets a test
    // pass NULL or a number of any size.
    void insert_order(const char* table, u64 id, u64 owner, s64 item, const std::string& price, const std::string& volume,
                      u64 exchange = EXCHANGE) {
        ASSERT_EQ(db.exec(format("INSERT INTO %(id, owner_id, exchange_id, item_type, price, volume) VALUES (%, %, %, "
                                 "%, %, %)",
                                 table, id, owner, exchange, item, price, volume)),
                  "");
    }
    void start_pipeline() { ASSERT_TRUE(db_async_start(main_db)) << log.dump(); }
    // Ends the current batch, then pumps until no statement is pending. True means that everything
    // was answered, not that it was accepted: a batch that rolled back also settles with true.
    bool settle() {
        if (!db_async_sync_frame(main_db)) return false;
        return pump_until(main_db, [&] { return db_pending_count(main_db) == 0; });
    }
    // The frame flush's part for one exchange, as the flush runs it.
    bool flush(Exchange& exchange) {
        // The counts start from zero for each flush, so last_stats describes the latest flush
        // alone and not a running total.
        DbFlushStats stats;
        // With the flag raised the creates are sent instead of deferred. It is lowered before
        // settling, so only the exchange's own pass runs under it.
        main_db.frame_flush_active = true;
        db_flush_exchange(exchange, stats);
        main_db.frame_flush_active = false;
        last_stats = stats;
        return settle();
    }
    // Gives one text for the whole table in id order, for example "40:1:<type id>:7:3" for id,
    // owner, item type, price and volume. string_agg over no rows is NULL, which coalesce turns
    // into the empty text the tests compare with.
    std::string rows(const char* table) const {
        return value(format("SELECT coalesce(string_agg(concat_ws(':', id, owner_id, item_type, price, volume), ' ' "
                            "ORDER BY id), '') FROM %",
                            table));
    }
    // The exchange in a resident chunk, as the hydration holds it.
    Exchange& resident_exchange() {
        test_support::activate_group(1);
        Chunk* chunk = test_support::add_test_chunk(chunk_key(0, 0), &test_support::activate_group(1));
        // The block takes the id and the tile of the row that SetUp inserted, so what this
        // exchange flushes names a block the database knows.
        return *test_support::add_test_block<Exchange>(chunk, EXCHANGE, EXCHANGE_TILE);
    }

    DbFlushStats last_stats;
};

// A level's orders from the oldest, as "id:volume".
template <class Level>
std::string level_orders(const Level* level) {
    // A null level gives the empty text, so an empty side of a book can be passed without a check.
    // Two orders of one price read "11:1 12:2", the older one first.
    std::string out;
    for (auto* order = level ? level->head : nullptr; order; order = order->next)
        out += (out.empty() ? "" : " ") + std::to_string(u64(order->id)) + ":" + std::to_string(order->volume);
    return out;
}

// Runs one bid through its life on a pipelined connection. The same create is called twice, first
// outside the flush, where it only hands out an id, and then inside it, where that id is passed
// back and the row is written.
TEST_F(ExchangeRows, CreatesDeferWhilePipelinedAndWriteWithTheirIdInTheFlushMirroringTheCache) {
    start_pipeline();
    log.clear();
    // An order id of 0 asks the create to draw one from this counter, so the first call returns
    // 40. A nonzero id, as in the second call, is used as it is.
    next_bid_order_id.store(40);
    DbCreateResult<bid_order_id> deferred =
        db_create_bid_order(main_db, OWNER, EXCHANGE, type_of<Berry>(), 7, 3, bid_order_id(0));
    ASSERT_TRUE(deferred.ok);
    EXPECT_EQ(u64(deferred.id), 40u);
    // Nothing was logged about the table and the cache is still empty. A deferred create therefore
    // leaves only the drawn id behind, and its caller has to hold on to the order until the flush.
    EXPECT_EQ(log.count_containing("bid_orders"), 0) << log.dump();
    EXPECT_TRUE(main_db.bid_order_cache.empty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows("bid_orders"), "");

    main_db.frame_flush_active = true;
    // Passing deferred.id keeps the row under the id the caller already uses. With 0 here a second
    // id would be drawn and the order in memory would no longer match its row.
    ASSERT_TRUE(db_create_bid_order(main_db, OWNER, EXCHANGE, type_of<Berry>(), 7, 3, deferred.id).ok);
    main_db.frame_flush_active = false;
    ASSERT_EQ(main_db.bid_order_cache.size(), 1u);
    const Cached_Bid_Order& entry = main_db.bid_order_cache[0];
    EXPECT_EQ(u64(entry.exchange_id), EXCHANGE);
    EXPECT_EQ(entry.order.object_type, type_of<Order>());
    EXPECT_EQ(entry.order.order_type, type_of<BidOrder>());
    EXPECT_EQ(entry.order.time, fixed_clock());
    ASSERT_TRUE(settle()) << log.dump();
    EXPECT_EQ(rows("bid_orders"), format("40:1:%:7:3", item_id("Berry")));

    // Volume updates and deletes are never deferred: queued outside the flush all the same.
    ASSERT_TRUE(db_update_bid_order_volume(main_db, bid_order_id(40), 2).ok);
    // The cache already shows volume 2 before settle has run, so the mirror follows the call and
    // does not wait for the server's answer.
    EXPECT_EQ(main_db.bid_order_cache[0].order.volume, 2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows("bid_orders"), format("40:1:%:7:2", item_id("Berry")));
    ASSERT_TRUE(db_delete_bid_order(main_db, bid_order_id(40)).ok);
    EXPECT_TRUE(main_db.bid_order_cache.empty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows("bid_orders"), "");
    // The transaction create follows the same rule.
    DbCreateResult<transaction_id> fill =
        db_create_transaction(main_db, 5, 2, EXCHANGE, type_of<Log>(), player_id(OWNER), player_id(OTHER), 0);
    // A deferred create also reports ok, so ok alone does not prove that a row exists. The empty
    // cache and the count of 0 below show that nothing was written.
    ASSERT_TRUE(fill.ok);
    EXPECT_TRUE(main_db.transaction_cache.empty());
    ASSERT_TRUE(settle());
    EXPECT_EQ(value("SELECT count(*) FROM transactions"), "0");
}

TEST_F(ExchangeRows, SynchronousWritesAndTheirEdges) {
    // Not pipelined: the create writes at once; with the caches not loaded nothing is mirrored.
    main_db.caches_loaded = false;
    next_ask_order_id.store(9);
    DbCreateResult<ask_order_id> ask = db_create_ask_order(main_db, OTHER, EXCHANGE, type_of<Log>(), 4, 6, 0);
    ASSERT_TRUE(ask.ok) << ask.error;
    EXPECT_EQ(u64(ask.id), 9u);
    EXPECT_EQ(rows("ask_orders"), format("9:2:%:4:6", item_id("Log")));
    EXPECT_TRUE(main_db.ask_order_cache.empty());
    // The line says rows=0 although one row was inserted, so this figure must not be read as the
    // number of rows written.
    EXPECT_EQ(log.count_starting("create.ask_orders ok rows=0 "), 1) << log.dump();

    // A class without an item type id goes as 0 and fails at the foreign key.
    DbCreateResult<ask_order_id> empty = db_create_ask_order(main_db, OTHER, EXCHANGE, type_of<Empty>(), 4, 6, 0);
    EXPECT_FALSE(empty.ok);
    // A failed create returns id 0, so a caller cannot go on with an id that has no row.
    EXPECT_EQ(u64(empty.id), 0u);
    EXPECT_TRUE(empty.error.starts_with("create.ask_orders failed: ")) << empty.error;

    // Rows that do not exist: the update and the delete succeed without touching one.
    EXPECT_TRUE(db_update_ask_order_volume(main_db, ask_order_id(12345), 3).ok);
    // A missing row is not an error for a delete, which makes it harmless to repeat. A caller
    // cannot learn from ok whether a row was there.
    EXPECT_TRUE(db_delete_ask_order(main_db, ask_order_id(12345)).ok);

    // With the caches loaded: a delete takes every entry of its id, the last entry moving in.
    main_db.caches_loaded = true;
    auto entry = [](u64 id) {
        Cached_Ask_Order cached;
        cached.exchange_id = block_id(EXCHANGE);
        cached.order.id = ask_order_id(id);
        return cached;
    };
    // The removal goes from the front: 3 replaces the first 9 and gives 3 1 9 2, then 2 replaces
    // the other 9 and gives 3 1 2. The order of the remaining entries changes, so nothing may rely
    // on positions in this array after a delete.
    main_db.ask_order_cache = {entry(9), entry(1), entry(9), entry(2), entry(3)};
    ASSERT_TRUE(db_delete_ask_order(main_db, ask_order_id(9)).ok);
    std::vector<u64> left;
    for (const Cached_Ask_Order& cached : main_db.ask_order_cache) left.push_back(u64(cached.order.id));
    EXPECT_EQ(left, (std::vector<u64>{3, 1, 2}));
    EXPECT_EQ(rows("ask_orders"), "");

    // A fill's row holds what the exchange passes; its cache entry the time of the write.
    DbCreateResult<transaction_id> fill =
        db_create_transaction(main_db, 5, 2, EXCHANGE, type_of<Log>(), player_id(OWNER), player_id(OTHER), 0);
    ASSERT_TRUE(fill.ok) << fill.error;
    // The buyer is stored before the seller, as they are passed: account 1 bought, account 2 sold,
    // and the text reads "5:2:500:1:2".
    EXPECT_EQ(value("SELECT concat_ws(':', price, volume, exchange_id, buyer, seller) FROM transactions"),
              format("5:2:%:1:2", EXCHANGE));
    ASSERT_EQ(main_db.transaction_cache.size(), 1u);
    EXPECT_EQ(main_db.transaction_cache[0].transaction.time, fixed_clock());
}

// The cache's index against the plain walks over the array: the same entries in the same order
// after a random stream of creates, volume updates and deletes (repeated ids included).
TEST_F(ExchangeRows, TheIndexedCacheKeepsWhatThePlainWalksKeep) {
    // The seed is fixed, so every run has the same stream and a failing step can be reached again.
    std::mt19937_64 random(2026);
    std::vector<std::pair<u64, s64>> plain;  // (id, volume)
    main_db.ask_order_cache.clear();
    // Sixty entries share the ids 1 to 20, so some ids must repeat. They are pushed into the cache
    // without rows in the table, which the updates and deletes below accept.
    for (int i = 0; i < 60; ++i) {
        Cached_Ask_Order entry;
        entry.exchange_id = block_id(EXCHANGE);
        entry.order.id = ask_order_id(1 + random() % 20);
        entry.order.volume = s64(i);
        main_db.ask_order_cache.push_back(entry);
        plain.emplace_back(u64(entry.order.id), entry.order.volume);
    }
    // Created orders count up from 1000, outside the 1 to 24 that updates and deletes draw from.
    // They are never removed and their ids cannot collide in the table.
    u64 next_id = 1000;
    for (int step = 0; step < 400; ++step) {
        // The ids 21 to 24 are never in the cache, so part of the updates and deletes meet an id
        // that is missing and must leave the array as it was.
        u64 id = 1 + random() % 24;
        switch (random() % 3) {
            case 0: {
                DbCreateResult<ask_order_id> created =
                    db_create_ask_order(main_db, OTHER, EXCHANGE, type_of<Log>(), 4, 6, ask_order_id(next_id));
                ASSERT_TRUE(created.ok) << created.error;
                plain.emplace_back(next_id++, 6);
                break;
            }
            case 1: {
                s64 volume = s64(random() % 100);
                ASSERT_TRUE(db_update_ask_order_volume(main_db, ask_order_id(id), volume).ok);
                // An update changes only the first entry with the id, even when the id repeats.
                // The walk stops there on purpose, and the index has to pick that same entry.
                for (auto& entry : plain)
                    if (entry.first == id) {
                        entry.second = volume;
                        break;
                    }
                break;
            }
            default: {
                ASSERT_TRUE(db_delete_ask_order(main_db, ask_order_id(id)).ok);
                for (size_t i = 0; i < plain.size();) {
                    // The index moves on only when nothing was removed. After a removal the former
                    // last entry stands at i and may carry the same id, so it has to be looked at
                    // too.
                    if (plain[i].first != id) {
                        ++i;
                        continue;
                    }
                    plain[i] = plain.back();
                    plain.pop_back();
                }
            }
        }
        std::vector<std::pair<u64, s64>> indexed;
        for (const Cached_Ask_Order& entry : main_db.ask_order_cache)
            indexed.emplace_back(u64(entry.order.id), entry.order.volume);
        // The arrays are compared after each step, order included, so a difference is reported at
        // the step that caused it and not at the end of the stream.
        ASSERT_EQ(indexed, plain) << "step " << step;
    }
}

TEST_F(ExchangeRows, ReadsOfOneExchangeComeInIdOrderFromTheCacheOrTheTable) {
    // Out of id order, then the oldest row rewritten (the table returns it last).
    insert_order("bid_orders", 30, OWNER, item_id("Berry"), "5", "1");
    insert_order("bid_orders", 10, OWNER, item_id("Berry"), "5", "2");
    insert_order("bid_orders", 20, OTHER, item_id("Berry"), "5", "3");
    ASSERT_EQ(db.exec("UPDATE bid_orders SET volume = 4 WHERE id = 10"), "");
    // This item type exists in the table but has no class in the game. Order 40, which uses it,
    // still has to be returned, with type_of<Empty>() as its item.
    ASSERT_EQ(db.exec("INSERT INTO item_types(name) VALUES ('NoSuchClass')"), "");
    insert_order("bid_orders", 40, OWNER, std::stoll(value("SELECT id FROM item_types WHERE name = 'NoSuchClass'")),
                 "5", "1");
    insert_order("bid_orders", 50, OWNER, item_id("Berry"), "5", "1", 0 + EXCHANGE);
    ASSERT_EQ(db.exec(format("INSERT INTO blocks(id, block_type, x, y, health, state, build_progress) VALUES (501, "
                             "%, 9, 9, 100, 0, 1)",
                             main_db.block_types.ids.at("Exchange"))),
              "");
    // Order 5 belongs to the second exchange and has the lowest id of all. If the filter by
    // exchange failed it would stand first in the answers below.
    insert_order("bid_orders", 5, OWNER, item_id("Berry"), "5", "1", 501);
    // Inserted as 3, 1, 2 so that the order 1, 2, 3 expected later cannot come from the order of
    // insertion.
    for (u64 id : {3, 1, 2})
        ASSERT_EQ(db.exec(format("INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller) "
                                 "VALUES (%, 1, 1, %, %, 1, 2)",
                                 id, EXCHANGE, item_id("Log"))),
                  "");

    auto ids = [](const auto& read) {
        std::string out;
        for (const auto& row : read.rows) out += (out.empty() ? "" : ",") + std::to_string(u64(row.id));
        return out;
    };
    // Without the caches: a query per exchange.
    main_db.caches_loaded = false;
    log.clear();
    DbStoredRows<BidOrder> queried = db_read_bid_orders(main_db, block_id(EXCHANGE));
    ASSERT_TRUE(queried.ok);
    EXPECT_EQ(ids(queried), "10,20,30,40,50");
    EXPECT_EQ(queried.rows[0].volume, 4);
    EXPECT_EQ(queried.rows[3].item_type, type_of<Empty>());
    EXPECT_EQ(log.count_containing("read.bid_orders ok rows=5 "), 1) << log.dump();
    EXPECT_EQ(log.count_containing("cache=miss"), 1);
    DbStoredRows<AskOrder> none = db_read_ask_orders(main_db, block_id(EXCHANGE));
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.rows.empty());

    // Loaded: the same answers from the caches, no statement.
    ASSERT_TRUE(db_load_startup_caches(main_db).ok);
    // The load covers every exchange, so it counts six bids: the five of the first exchange and
    // order 5 of the other one.
    EXPECT_TRUE(log.has(format("startup.cache loaded entity_types=% block_types=% item_types=% task_types=% "
                               "bid_orders=6 ask_orders=0 transactions=3",
                               main_db.entity_types.ids.size(), main_db.block_types.ids.size(),
                               main_db.item_types.ids.size(), main_db.task_types.ids.size())))
        << log.dump();
    log.clear();
    DbStoredRows<BidOrder> cached = db_read_bid_orders(main_db, block_id(EXCHANGE));
    EXPECT_EQ(ids(cached), "10,20,30,40,50");
    EXPECT_EQ(cached.rows[0].time, Timestamp{});
    EXPECT_TRUE(log.has(format("read.bid_orders ok rows=5 cache=hit exchange_id=%", EXCHANGE))) << log.dump();
    EXPECT_TRUE(db_read_ask_orders(main_db, block_id(EXCHANGE)).rows.empty());
    EXPECT_TRUE(log.has(format("read.ask_orders ok rows=0 cache=hit exchange_id=%", EXCHANGE)));
    // No logged line carries a statement, which shows that a hit is answered from memory alone,
    // for the side that has no orders as well.
    EXPECT_EQ(log.count_containing("sql="), 0);

    // Transactions: the loaded ones in id order, then the ones written since.
    next_transaction_id.store(100);
    ASSERT_TRUE(db_create_transaction(main_db, 1, 1, EXCHANGE, type_of<Log>(), player_id(1), player_id(2), 0).ok);
    DbStoredRows<Transaction> fills = db_read_transactions(main_db, block_id(EXCHANGE));
    EXPECT_EQ(ids(fills), "1,2,3,100");
    // The fill written since the load has the clock's time, while the loaded ones have the
    // default. The tests tell by this which way an entry came into the cache.
    EXPECT_EQ(fills.rows.back().time, fixed_clock());
    EXPECT_EQ(fills.rows.front().time, Timestamp{});
}

TEST_F(ExchangeRows, AFailedCacheReadStopsTheLoadAndLeavesWhatWasRead) {
    insert_order("bid_orders", 10, OWNER, item_id("Berry"), "5", "2");
    // SetUp has already loaded the caches once. Without the reset, the flag checked at the end
    // could still be set from that load.
    db_reset_runtime_caches(main_db);
    ASSERT_EQ(db.exec("ALTER TABLE ask_orders RENAME TO ask_orders_gone"), "");
    DbResult loaded = db_load_startup_caches(main_db);
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(loaded.error.starts_with("read.ask_orders failed: ")) << loaded.error;
    // The bids are read before the asks, so they are already in the cache when the load stops.
    // caches_loaded stays false, so the part that was read does not count as a complete cache.
    EXPECT_EQ(main_db.bid_order_cache.size(), 1u);
    EXPECT_FALSE(main_db.caches_loaded);
}

TEST_F(ExchangeRows, TheRestoreRebuildsTheBooksInIdOrderAndSkipsWhatPlacingRefuses) {
    s64 berry = item_id("Berry");
    insert_order("bid_orders", 12, OWNER, berry, "9", "2");
    insert_order("bid_orders", 11, OTHER, berry, "9", "1");
    insert_order("bid_orders", 13, OWNER, berry, "NULL", "1");
    insert_order("bid_orders", 14, OWNER, berry, "0", "1");
    insert_order("bid_orders", 15, OWNER, berry, "4611686018427387904", "4");
    // The price is 2 to the power of 62. Times 4 it is 2 to the power of 64, which wraps to 0 in
    // 64 bits, so the product cannot simply be computed and compared with the limit.
    insert_order("bid_orders", 16, OWNER, item_id("Gold"), "3", "1");
    insert_order("ask_orders", 21, OTHER, berry, "12", "-1");
    // The same price and volume as bid 15, but on the ask side, where it is accepted: the Gold
    // limit on price x volume refuses only the bid.
    insert_order("ask_orders", 22, OTHER, berry, "4611686018427387904", "4");
    ASSERT_EQ(db.exec(format("INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller) "
                             "VALUES (7, 9, 1, %, %, 1, 2), (8, 3, 1, %, %, 1, 2)",
                             EXCHANGE, berry, EXCHANGE, item_id("Gold"))),
              "");
    ASSERT_TRUE(db_load_startup_caches(main_db).ok);
    Exchange& exchange = resident_exchange();
    log.clear();
    restore_exchange_market(exchange);

    std::vector<std::string> expected = {
        format("Skipping stored bid order 13 of exchange %: a stored value is NULL.", EXCHANGE),
        format("Skipping stored bid order 14 of exchange %: its price is not above 0.", EXCHANGE),
        format("Skipping stored bid order 15 of exchange %: its price x volume is beyond the Gold limit.", EXCHANGE),
        format("Skipping stored bid order 16 of exchange %: its item has no order book.", EXCHANGE),
        format("Skipping stored ask order 21 of exchange %: its volume is not above 0.", EXCHANGE),
    };
    // The list is compared whole, so it also fixes the order, bids before asks and each side by
    // id. It shows too that the fill of Gold, id 8, is dropped without a warning.
    EXPECT_EQ(log.warnings(), expected);
    OrderBook& book = exchange.books->berry;
    EXPECT_EQ(level_orders(heap_peek(book.bidbook).p), "11:1 12:2");
    // The level's own volume is the sum of its orders, 1 + 2, and has to be rebuilt along with the
    // list.
    EXPECT_EQ(heap_peek(book.bidbook).p->volume, 3);
    // The order came from a row, so it is restored as saved. The fill is restored as not dirty for
    // the same reason.
    EXPECT_TRUE(get_bid_order(exchange, bid_order_id(12))->db_saved);
    EXPECT_EQ(level_orders(heap_peek(book.askbook).p), "22:4");
    ASSERT_EQ(book.fillbook.size(), 1u);
    EXPECT_EQ(u64(book.fillbook[0].id), 7u);
    EXPECT_FALSE(book.fillbook[0].db_dirty);

    // A second restore of the same exchange holds every id already.
    log.clear();
    restore_exchange_market(exchange);
    // The three are bids 11 and 12 and ask 22. The rows refused the first time are refused again
    // for their own reasons and do not count here.
    EXPECT_EQ(log.count_containing(": its id is already held."), 3) << log.dump();
    // The skipped rows stay in the table.
    EXPECT_EQ(value("SELECT count(*) FROM bid_orders"), "6");
}

TEST_F(ExchangeRows, TheFlushWritesInsertsVolumesAndDeletesAndKeepsAnOrderWhoseDeleteWasNotSent) {
    start_pipeline();
    Exchange& exchange = resident_exchange();
    // A resting ask and a bid that fills part of it.
    AskOrder* ask = add_and_insert_ask(exchange, u8(ITEM_TYPE::BERRY), player_id(OTHER), 5, 4);
    ASSERT_TRUE(ask);
    // The id is copied because the last flush removes the order, after which the ask pointer must
    // not be used.
    ask_order_id ask_id = ask->id;
    ASSERT_TRUE(flush(exchange)) << log.dump();
    EXPECT_EQ(last_stats.asks, 1);
    EXPECT_EQ(rows("ask_orders"), format("%:2:%:5:4", u64(ask_id), item_id("Berry")));
    // The volume stands both in the order and in its level's total, so a change made by hand has
    // to touch the two. The dirty flag is what brings the order into the next flush.
    ask->volume = 3;
    ask->limitlevel->volume = 3;
    ask->db_dirty = true;
    ASSERT_TRUE(flush(exchange));
    EXPECT_EQ(rows("ask_orders"), format("%:2:%:5:3", u64(ask_id), item_id("Berry")));

    // A delete that the outbox refuses: the order stays and the next flush removes it.
    ASSERT_TRUE(cancel_ask_order(exchange, ask));
    WorldOutbox server = installed_world_outbox();
    // Only the delete of an ask is replaced in this copy. Every other call still goes to the
    // server's writers, so the refusal is the one difference.
    WorldOutbox refusing = server;
    refusing.delete_ask_order = [](ask_order_id) { return DbResult{false, "refused"}; };
    install_world_outbox(refusing);
    ASSERT_TRUE(flush(exchange));
    // Only deletes that were sent are counted, so the refused one leaves 0. The order stays in
    // memory because dropping it would leave a row that nothing deletes.
    EXPECT_EQ(last_stats.deletes, 0);
    EXPECT_TRUE(get_ask_order(exchange, ask_id));
    install_world_outbox(server);
    ASSERT_TRUE(flush(exchange));
    EXPECT_EQ(last_stats.deletes, 1);
    EXPECT_FALSE(get_ask_order(exchange, ask_id));
    EXPECT_EQ(rows("ask_orders"), "");
}

TEST_F(ExchangeRows, ARolledBackInsertIsWrittenAgainByALaterFlush) {
    start_pipeline();
    Exchange& exchange = resident_exchange();
    // The owner has no account row yet: the insert fails and its batch rolls back.
    constexpr u64 LATE = 3;
    BidOrder* bid = add_and_insert_bid(exchange, u8(ITEM_TYPE::LOG), player_id(LATE), 2, 5);
    ASSERT_TRUE(bid);
    ASSERT_TRUE(flush(exchange));
    // The rollback takes back what the flush had marked: the bid counts as not saved and is dirty
    // again, so a later flush picks it up as an insert.
    EXPECT_FALSE(bid->db_saved);
    EXPECT_TRUE(bid->db_dirty);
    EXPECT_EQ(rows("bid_orders"), "");
    // A volume update queued meanwhile touches no row and does not stand in for the insert.
    bid->volume = 4;
    bid->limitlevel->volume = 4;
    ASSERT_EQ(db.exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (3, "
                      "'c', 'c', 'active')"),
              "");
    ASSERT_EQ(db.exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES "
                      "(3, 'late', '', '', '', '', 3)"),
              "");
    // The bid went in with volume 5, but the row ends with 4. The second insert is built from the
    // order as it is now, not from the statement that failed.
    ASSERT_TRUE(flush(exchange)) << log.dump();
    EXPECT_TRUE(bid->db_saved);
    EXPECT_EQ(rows("bid_orders"), format("%:3:%:2:4", u64(bid->id), item_id("Log")));
}

}  // namespace
