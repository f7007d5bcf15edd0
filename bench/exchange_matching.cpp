// Matching at one exchange: 10,000 resting asks over 1,000 price levels (ten asks of one item
// each), then 100,000 bids that cross 0, 1, 2 or 3 levels in turn: a bid that crosses nothing
// rests below the asks; one that crosses k levels takes the first k - 1 whole and part of the
// k-th. After every fill the seller places an ask of the filled volume at the filled price, so
// the book keeps its shape; those asks are orders too. Every order goes as the commands place
// it: its escrow reserved, the order placed, matched and settled in the players' exchange
// assets; every 1,000 orders the exchange's pass of the frame flush writes the orders' and
// fills' rows into a pipelined batch on a test database (the creates before it only took their
// ids) and frees the removed orders, and the consumed stacks leave the slots. Without a database
// (no --database-url and no BRIMLETS_TEST_DATABASE_URL) only the in-memory part runs.
//
// Beside it, in the same run: a plain book (each side a vector sorted by price then age) given
// the same stream, which must produce the same fills, and the asset share: the same stream's
// escrow reservations and settlements replayed alone on a fresh exchange, as a part of the
// whole run's time; and the row-write share, the time spent in the flush's row writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_database.h"
#include "bench/bench_world.h"
#include "game/block/exchange.h"
#include "game/block/exchange_assets.h"
#include "game/cdo.h"
#include "game/chunk.h"
#include "game/chunk_group.h"
#include "game/id_counters.h"
#include "game/item/gold.h"
#include "game/item/item_owner.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawn.h"
#include "game/item/log.h"
#include "game/server/database_outbox.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr s64 LEVELS = 1000;
constexpr s64 ASKS_PER_LEVEL = 10;
constexpr s64 BIDS = 100000;
constexpr s64 FIRST_ASK_PRICE = 1001;
constexpr s64 FLUSH_EVERY = 1000;
constexpr player_id BUYER = 1;
constexpr player_id SELLER = 2;
constexpr world_tile TILE{5, 5};

f64 seconds_since(Clock::time_point from) { return std::chrono::duration<f64>(Clock::now() - from).count(); }

struct Fill {
    s64 price, volume;
    bool operator==(const Fill&) const = default;
};

// The k-th bid of the stream: crossing (i mod 4) levels.
struct BidSpec {
    s64 price, volume;
};
BidSpec bid_spec(s64 i) {
    s64 k = i % 4;
    if (k == 0) return {FIRST_ASK_PRICE - 1 - (i / 4) % 100, 1};
    return {FIRST_ASK_PRICE - 1 + k, ASKS_PER_LEVEL * (k - 1) + 1 + (i % 9)};
}

// ---------------------------------------------------------------------------------------------
// The plain book

struct PlainOrder {
    s64 price, volume;
};
struct PlainBook {
    // Each side sorted from worst to best, so the best order is the last one and a filled order
    // leaves from the back; an order joins behind the equal prices already there (older ones
    // sit nearer the back).
    std::vector<PlainOrder> bids;
    std::vector<PlainOrder> asks;
    std::vector<Fill> fills;

    static void rest(std::vector<PlainOrder>& side, PlainOrder order, bool is_bid) {
        // The first position from the back whose order is better or equal, then behind it.
        auto worse_first = [&](const PlainOrder& resting) {
            return is_bid ? resting.price < order.price : resting.price > order.price;
        };
        auto at = std::partition_point(side.begin(), side.end(), worse_first);
        side.insert(at, order);
    }
    // Answers the fills of the order.
    size_t place(bool is_bid, PlainOrder order) {
        size_t first = fills.size();
        std::vector<PlainOrder>& other = is_bid ? asks : bids;
        while (order.volume > 0 && !other.empty()) {
            PlainOrder& best = other.back();
            if (is_bid ? best.price > order.price : best.price < order.price) break;
            s64 volume = std::min(order.volume, best.volume);
            fills.push_back({is_bid ? best.price : order.price, volume});
            order.volume -= volume;
            best.volume -= volume;
            if (best.volume == 0) other.pop_back();
        }
        if (order.volume > 0) rest(is_bid ? bids : asks, order, is_bid);
        return fills.size() - first;
    }
};

// ---------------------------------------------------------------------------------------------
// The exchange

Exchange* fresh_exchange() {
    reset_tilemap_record();
    for (s32 i = 0; i < TILEMAP_GROUP_COUNT; ++i) tilemap.groups[i].id = chunk_group_id(u64(i + 1));
    reset_id_counters();
    Chunk* chunk = init_chunk({0, 0});
    chunk->generation_state = ChunkGenerationState::READY;
    bench_world::put_chunk_in_group(*chunk, tilemap.groups[0]);
    Exchange record;
    record.id = 100;
    record.owner_id = BUYER;
    record.pos = TILE;
    Exchange* exchange = block_storage_add(chunk->blocks, record);
    register_block_in_chunk(exchange->id, chunk);
    auto give = [&](player_id player, Type kind, s64 count) {
        (void)attach_item_to_owner(make_exchange_owner(100), create_item_stack(kind, count, 0, player), TILE, false);
    };
    give(BUYER, type_of<Gold>(), s64(1) << 50);
    give(SELLER, type_of<Log>(), s64(1) << 40);
    return exchange;
}

// Whether the flush writes rows (a database is connected), and the time its writes took.
bool rows_written = false;
f64 row_seconds = 0;
s64 rows_sent = 0;

// The exchange's pass of the frame flush with its batch's sync, as the frame flush runs it.
void flush_rows(Exchange& exchange) {
    Clock::time_point start = Clock::now();
    DbFlushStats stats;
    main_db.frame_flush_active = true;
    db_flush_exchange(exchange, stats);
    main_db.frame_flush_active = false;
    if (!db_async_sync_frame(main_db)) std::abort();
    db_async_pump(main_db);
    rows_sent += stats.asks + stats.bids + stats.transactions + stats.deletes;
    row_seconds += seconds_since(start);
}

// The in-memory part of the frame flush (the orders' part is the exchange's pass when rows are
// written).
void flush_in_memory(Exchange& exchange) {
    if (rows_written) {
        flush_rows(exchange);
        std::lock_guard lock(item_pools_mutex);
        std::vector<item_id> consumed;
        for (const ItemSlot& slot : exchange.item_slots.slots)
            if (const ItemStack* stack = slot_get_stack(&slot))
                if (has_flag(stack->state, ITEM_STATE::DESTROYED)) consumed.push_back(stack->id);
        for (item_id id : consumed) (void)remove_item_from_owner(id);
        return;
    }
    std::vector<bid_order_id> bids;
    std::vector<ask_order_id> asks;
    exchange.bid_orders->table.for_each([&](const BidOrder& o) {
        if (o.db_delete) bids.push_back(o.id);
    });
    exchange.ask_orders->table.for_each([&](const AskOrder& o) {
        if (o.db_delete) asks.push_back(o.id);
    });
    for (bid_order_id id : bids) delete exchange.bid_orders->table.erase(id);
    for (ask_order_id id : asks) delete exchange.ask_orders->table.erase(id);
    std::lock_guard lock(item_pools_mutex);
    std::vector<item_id> consumed;
    for (const ItemSlot& slot : exchange.item_slots.slots)
        if (const ItemStack* stack = slot_get_stack(&slot))
            if (has_flag(stack->state, ITEM_STATE::DESTROYED)) consumed.push_back(stack->id);
    for (item_id id : consumed) (void)remove_item_from_owner(id);
}

struct Order {
    bool is_bid;
    s64 price, volume;
};

struct Outcome {
    std::vector<Fill> fills;
    std::vector<Order> orders;  // every order of the stream, in order
    f64 seconds = 0;
};

const u8 LOG_INDEX = item_type_to_index(type_of<Log>());

bool place(Exchange& exchange, const Order& order) {
    if (order.is_bid) {
        if (!reserve_exchange_asset(&exchange, BUYER, type_of<Gold>(), order.price * order.volume)) return false;
        BidOrder* placed = add_and_insert_bid(exchange, LOG_INDEX, BUYER, order.price, order.volume);
        if (!placed) return false;
        match_and_update(exchange, placed);
    } else {
        if (!reserve_exchange_asset(&exchange, SELLER, type_of<Log>(), order.volume)) return false;
        AskOrder* placed = add_and_insert_ask(exchange, LOG_INDEX, SELLER, order.price, order.volume);
        if (!placed) return false;
        match_and_update(exchange, placed);
    }
    return true;
}

Outcome run_exchange() {
    Exchange* exchange = fresh_exchange();
    OrderBook& book = *get_orderbook(*exchange, LOG_INDEX);
    Outcome out;
    for (s64 level = 0; level < LEVELS; ++level)
        for (s64 n = 0; n < ASKS_PER_LEVEL; ++n) {
            Order ask{false, FIRST_ASK_PRICE + level, 1};
            if (!place(*exchange, ask)) std::abort();
        }
    s64 since_flush = 0;
    Clock::time_point start = Clock::now();
    for (s64 i = 0; i < BIDS; ++i) {
        BidSpec spec = bid_spec(i);
        size_t before = book.fillbook.size();
        Order bid{true, spec.price, spec.volume};
        if (!place(*exchange, bid)) std::abort();
        out.orders.push_back(bid);
        // The seller refills what was taken.
        for (size_t f = before, end = book.fillbook.size(); f < end; ++f) {
            Order ask{false, book.fillbook[f].price, book.fillbook[f].volume};
            if (!place(*exchange, ask)) std::abort();
            out.orders.push_back(ask);
        }
        since_flush += s64(1 + book.fillbook.size() - before);
        if (since_flush >= FLUSH_EVERY) {
            flush_in_memory(*exchange);
            since_flush = 0;
        }
    }
    out.seconds = seconds_since(start);
    for (const Transaction& t : book.fillbook) out.fills.push_back({t.price, t.volume});
    if (!exchange_asset_index_matches_slots(*exchange)) std::abort();
    // The last batch settles outside the measured run.
    if (rows_written) {
        flush_rows(*exchange);
        for (auto until = Clock::now() + std::chrono::seconds(120); db_pending_count(main_db) > 0;) {
            if (Clock::now() > until) std::abort();
            db_async_pump(main_db);
            (void)db_wait_socket(main_db.connection, false, Clock::now() + std::chrono::milliseconds(20));
        }
    }
    reset_tilemap_record();
    return out;
}

Outcome run_plain(const std::vector<Order>& stream) {
    PlainBook book;
    Outcome out;
    for (s64 level = 0; level < LEVELS; ++level)
        for (s64 n = 0; n < ASKS_PER_LEVEL; ++n) book.place(false, {FIRST_ASK_PRICE + level, 1});
    Clock::time_point start = Clock::now();
    for (const Order& order : stream) book.place(order.is_bid, {order.price, order.volume});
    out.seconds = seconds_since(start);
    out.fills = book.fills;
    return out;
}

// The stream's escrow reservations and settlements alone, on a fresh exchange.
f64 run_assets(const Outcome& run) {
    Exchange* exchange = fresh_exchange();
    Clock::time_point start = Clock::now();
    for (const Order& order : run.orders) {
        bool ok = order.is_bid ? reserve_exchange_asset(exchange, BUYER, type_of<Gold>(), order.price * order.volume)
                               : reserve_exchange_asset(exchange, SELLER, type_of<Log>(), order.volume);
        if (!ok) std::abort();
    }
    // One settlement per fill at its bid's price: the asks that follow a bid in the stream are
    // its refills, one per fill.
    size_t at = 0;
    for (size_t i = 0; i < run.orders.size(); ++i) {
        const Order& order = run.orders[i];
        if (!order.is_bid) continue;
        for (size_t j = i + 1; j < run.orders.size() && !run.orders[j].is_bid; ++j, ++at)
            if (!settle_exchange_fill(*exchange, type_of<Log>(), BUYER, SELLER, order.price, run.fills[at].price,
                                      run.fills[at].volume))
                std::abort();
    }
    f64 seconds = seconds_since(start);
    reset_tilemap_record();
    return seconds;
}

void BM_ExchangeMatching(benchmark::State& state) {
    f64 ours = 0, plain = 0, assets = 0;
    row_seconds = 0;
    rows_sent = 0;
    s64 orders = 0, fills = 0;
    bool same = true;
    for (auto _ : state) {
        Outcome run = run_exchange();
        Outcome reference = run_plain(run.orders);
        same = same && run.fills == reference.fills;
        assets += run_assets(run);
        ours += run.seconds;
        plain += reference.seconds;
        orders += s64(run.orders.size());
        fills += s64(run.fills.size());
        state.SetIterationTime(run.seconds);
    }
    f64 n = f64(state.iterations());
    state.counters["orders_per_s"] = f64(orders) / ours;
    state.counters["plain_orders_per_s"] = f64(orders) / plain;
    state.counters["fills_per_run"] = f64(fills) / n;
    state.counters["orders_per_run"] = f64(orders) / n;
    state.counters["asset_share"] = assets / ours;
    state.counters["same_fills"] = same ? 1 : 0;
    state.counters["row_share"] = row_seconds / ours;
    std::printf("exchange: %.0f orders/s (%.0f per run, %.0f fills), plain book %.0f orders/s, asset share %.0f%%, "
                "fills %s\n",
                f64(orders) / ours, f64(orders) / n, f64(fills) / n, f64(orders) / plain, 100.0 * assets / ours,
                same ? "equal" : "DIFFER");
    if (rows_written)
        std::printf("exchange rows: %.0f rows per run written by the flush, row-write share %.0f%%\n",
                    f64(rows_sent) / n, 100.0 * row_seconds / ours);
    else
        std::printf("exchange rows: no database, the flush wrote no rows\n");
}
BENCHMARK(BM_ExchangeMatching)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The pipelined main connection on a database of the run's own, with the rows that the orders'
// and fills' foreign keys name: the two players and the exchange's block.
bool connect_rows(bench_database::Databases& databases) {
    std::string url = databases.create("exchange");
    if (url.empty() || !db_connect(main_db, url.c_str()).ok || !db_load_startup_caches(main_db).ok) return false;
    std::string seed = format(
        "INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (2, 'b', 'b', "
        "'active'); INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (2, "
        "'seller', '', '', '', '', 2); INSERT INTO blocks(id, block_type, x, y, health, state, build_progress) VALUES "
        "(100, %, %, %, 100, 0, 1)",
        main_db.block_types.ids.at("Exchange"), TILE.x, TILE.y);
    if (!bench_database::run_sql(url, seed).empty()) return false;
    WorldOutbox outbox = world_outbox_defaults();
    fill_database_outbox(outbox);
    install_world_outbox(outbox);
    return db_async_start(main_db);
}

int main(int argc, char** argv) {
    register_item_cdos();
    std::vector<char*> rest;
    bench_database::Databases databases("bench_exchange_matching", argc, argv, rest);
    argc = int(rest.size());
    argv = rest.data();
    if (databases.ok()) {
        rows_written = connect_rows(databases);
        if (!rows_written) std::fprintf(stderr, "bench_exchange_matching: the database is not usable\n");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (rows_written) db_disconnect(main_db);
    return 0;
}
