// Application id watermarks and allocators, and the raise of the object id counters past the
// stored rows.
#include "definitions.h"
#include "game/id_counters.h"
#include "game/server/database.h"

// This and the five counters below hold the next id to hand out, not the last one used: with 42
// stored, the allocator returns 42 and leaves 43. They are signed so that 0 or below can mean
// closed, which allocate_from tests.
std::atomic<s64> next_player_id{1};
std::atomic<s64> next_subscription_id{1};
std::atomic<s64> next_ask_order_id{1};
std::atomic<s64> next_bid_order_id{1};
std::atomic<s64> next_transaction_id{1};
std::atomic<s64> next_player_contract_id{1};

// MAX over an empty table is NULL, which COALESCE turns into 0. Each value is cast to text because
// the result is requested in text format. The aliases must match the names in the columns table of
// db_initialize_application_ids, which looks the values up by name.
static constexpr const char* APPLICATION_ID_SQL =
    "SELECT\n"
    "    COALESCE((SELECT MAX(id) FROM users), 0)::text AS player_max,\n"
    "    COALESCE((SELECT MAX(id) FROM subscriptions), 0)::text AS subscription_max,\n"
    "    COALESCE((SELECT MAX(id) FROM ask_orders), 0)::text AS ask_max,\n"
    "    COALESCE((SELECT MAX(id) FROM bid_orders), 0)::text AS bid_max,\n"
    "    COALESCE((SELECT MAX(id) FROM transactions), 0)::text AS transaction_max,\n"
    "    COALESCE((SELECT MAX(id) FROM player_contracts), 0)::text AS player_contract_max\n";

// Runs one blocking query and fills the six counters from its single row. libpq refuses
// PQexecParams in pipeline mode, so this must run before db_async_start or inside a synchronous
// barrier.
DbResult db_initialize_application_ids(DbState& state) {
    PGresult* result = PQexecParams(state.connection, APPLICATION_ID_SQL, 0, nullptr, nullptr, nullptr, nullptr,
                                    DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "id_watermarks");
    if (!check.ok) {
        // PQexecParams can return null, for example when the command could not be sent, so the
        // check runs before the result is touched.
        if (result) PQclear(result);
        return {false, std::move(check.error)};
    }
    if (PQntuples(result) != 1) {
        PQclear(result);
        return {false, "read.id_watermarks expected exactly one row"};
    }
    struct Column {
        const char* name;
        std::atomic<s64>& counter;
        const char* error;
    };
    // Ties each alias of the query to its counter by reference, so storing through an entry
    // changes the global itself. A new application id needs an entry here, a subselect in the
    // query and an allocator.
    const Column columns[] = {
        {"player_max", next_player_id, "invalid player id watermark"},
        {"subscription_max", next_subscription_id, "invalid subscription id watermark"},
        {"ask_max", next_ask_order_id, "invalid ask-order id watermark"},
        {"bid_max", next_bid_order_id, "invalid bid-order id watermark"},
        {"transaction_max", next_transaction_id, "invalid transaction id watermark"},
        {"player_contract_max", next_player_contract_id, "invalid player-contract id watermark"},
    };
    for (const Column& column : columns) {
        DbNextId next = parse_next(result, column.name);
        // The store comes before the test of next.ok, so a column that fails to parse also
        // replaces the counter's initial 1. A value of 0 or below closes that counter in
        // allocate_from.
        column.counter.store(s64(next.next));
        if (!next.ok) {
            PQclear(result);
            return {false, column.error};
        }
    }
    PQclear(result);
    log_info(TOPIC_DATABASE,
             "db application IDs initialized next_player=% next_subscription=% next_ask=% next_bid=% "
             "next_transaction=% next_contract=%",
             next_player_id.load(), next_subscription_id.load(), next_ask_order_id.load(), next_bid_order_id.load(),
             next_transaction_id.load(), next_player_contract_id.load());
    return {true, {}};
}

// Blocks and entities that world generation makes carry ids with bit 62 set; they never come
// from a counter, so only the ids below it count.
static constexpr const char* OBJECT_ID_SQL =
    "SELECT\n"
    "    COALESCE((SELECT MAX(id) FROM blocks WHERE id < 4611686018427387904), 0)::text AS block_max,\n"
    "    COALESCE((SELECT MAX(id) FROM entities WHERE id < 4611686018427387904), 0)::text AS entity_max,\n"
    "    COALESCE((SELECT MAX(id) FROM item_stacks), 0)::text AS item_max,\n"
    "    COALESCE((SELECT MAX(id) FROM tasks), 0)::text AS task_max\n";

// Works in two passes, first parsing all four columns into a local array and then raising the
// counters. Unlike the application counters these are raised rather than overwritten, so a counter
// already ahead of the stored rows keeps its value. It needs a connection outside pipeline mode
// too.
DbResult db_raise_object_id_watermarks(DbState& state) {
    PGresult* result =
        PQexecParams(state.connection, OBJECT_ID_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "object_id_watermarks");
    if (!check.ok) {
        if (result) PQclear(result);
        return {false, std::move(check.error)};
    }
    if (PQntuples(result) != 1) {
        PQclear(result);
        return {false, "read.object_id_watermarks expected exactly one row"};
    }
    struct Column {
        const char* name;
        std::atomic<u64>& counter;
        const char* error;
    };
    const Column columns[] = {
        {"block_max", next_block_id, "invalid block id watermark"},
        {"entity_max", next_entity_id, "invalid entity id watermark"},
        {"item_max", next_item_id, "invalid item id watermark"},
        {"task_max", next_task_id, "invalid task id watermark"},
    };
    // Every column is checked before any counter moves, so a failed read changes nothing.
    u64 next[4] = {};
    // The bound 4 is written out in both loops and in the array size, so a fifth counter means
    // changing all three along with the columns table.
    for (size_t i = 0; i < 4; ++i) {
        DbNextId parsed = parse_next(result, columns[i].name);
        if (!parsed.ok) {
            PQclear(result);
            return {false, columns[i].error};
        }
        next[i] = parsed.next;
    }
    // The parsed numbers are already copied into next, so the result can go before the counters
    // are raised.
    PQclear(result);
    for (size_t i = 0; i < 4; ++i) id_counter_raise(columns[i].counter, next[i]);
    log_info(TOPIC_DATABASE, "db object IDs raised next_block=% next_entity=% next_item=% next_task=%",
             next_block_id.load(), next_entity_id.load(), next_item_id.load(), next_task_id.load());
    return {true, {}};
}

// A counter at 0 or below was left unset by a failed watermark read: it hands out nothing.
static s64 allocate_from(std::atomic<s64>& counter) {
    s64 value = counter.load(std::memory_order_acquire);
    for (;;) {
        if (value <= 0) return 0;
        // On failure the exchange loads the current counter into value, so the next round tests
        // and retries with a fresh number. If two threads both read 7, one moves the counter to 8
        // and returns 7; the other then sees 8, moves it to 9 and returns 8. A plain fetch_add
        // would push a closed counter from 0 to 1 and so open it.
        if (counter.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return value;
    }
}

// A closed counter comes through these wrappers as id 0, so a caller must test for 0 before using
// the id.
player_id allocate_player_id() { return player_id(u64(allocate_from(next_player_id))); }
s64 allocate_subscription_id() { return allocate_from(next_subscription_id); }
ask_order_id allocate_ask_order_id() { return ask_order_id(u64(allocate_from(next_ask_order_id))); }
bid_order_id allocate_bid_order_id() { return bid_order_id(u64(allocate_from(next_bid_order_id))); }
transaction_id allocate_transaction_id() { return transaction_id(u64(allocate_from(next_transaction_id))); }
player_contract_id allocate_player_contract_id() {
    return player_contract_id(u64(allocate_from(next_player_contract_id)));
}
