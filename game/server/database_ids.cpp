// Application id watermarks, and the raise of the object id counters past the stored rows.
#include "game/server/database_ids.h"

#include <span>

#include "definitions.h"
#include "game/object.h"

namespace {

struct WatermarkColumn {
    const char* name;
    const char* error;
};

struct [[nodiscard]] WatermarkRead {
    DbResult result;
    std::vector<DbNextId> next;  // one per column, in column order
};

// One row of maxima as text columns, each parsed into the id above it. The caller decides what
// a column that does not parse means for its counters.
WatermarkRead read_watermarks(DbState& state, const char* sql, const DbParams& params, std::string_view table,
                              std::span<const WatermarkColumn> columns) {
    PGresult* result = PQexecParams(state.connection, sql, params.count, params.types, params.values, params.lengths,
                                    params.formats, DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    if (!check.ok) {
        if (result) PQclear(result);
        return {{false, std::move(check.error)}, {}};
    }
    if (PQntuples(result) != 1) {
        PQclear(result);
        return {{false, format("read.% expected exactly one row", table)}, {}};
    }
    WatermarkRead read{{true, {}}, {}};
    for (const WatermarkColumn& column : columns) read.next.push_back(parse_next(result, column.name));
    PQclear(result);
    return read;
}

constexpr const char* APPLICATION_ID_SQL =
    "SELECT\n"
    "    COALESCE((SELECT MAX(id) FROM users), 0)::text AS player_max,\n"
    "    COALESCE((SELECT MAX(id) FROM subscriptions), 0)::text AS subscription_max,\n"
    "    COALESCE((SELECT MAX(id) FROM ask_orders), 0)::text AS ask_max,\n"
    "    COALESCE((SELECT MAX(id) FROM bid_orders), 0)::text AS bid_max,\n"
    "    COALESCE((SELECT MAX(id) FROM transactions), 0)::text AS transaction_max,\n"
    "    COALESCE((SELECT MAX(id) FROM player_contracts), 0)::text AS player_contract_max\n";

// Blocks and entities that world generation makes carry ids with the generated bit set; they
// never come from a counter, so only the ids below it count.
constexpr const char* OBJECT_ID_SQL =
    "SELECT\n"
    "    COALESCE((SELECT MAX(id) FROM blocks WHERE id < $1), 0)::text AS block_max,\n"
    "    COALESCE((SELECT MAX(id) FROM entities WHERE id < $1), 0)::text AS entity_max,\n"
    "    COALESCE((SELECT MAX(id) FROM item_stacks), 0)::text AS item_max,\n"
    "    COALESCE((SELECT MAX(id) FROM tasks), 0)::text AS task_max\n";

}  // namespace

DbResult db_initialize_application_ids(DbState& state) {
    static constexpr WatermarkColumn columns[] = {
        {"player_max", "invalid player id watermark"},
        {"subscription_max", "invalid subscription id watermark"},
        {"ask_max", "invalid ask-order id watermark"},
        {"bid_max", "invalid bid-order id watermark"},
        {"transaction_max", "invalid transaction id watermark"},
        {"player_contract_max", "invalid player-contract id watermark"},
    };
    IdCounter<s64>* counters[] = {&next_player_id,    &next_subscription_id, &next_ask_order_id,
                                  &next_bid_order_id, &next_transaction_id,  &next_player_contract_id};
    DbParams none;
    WatermarkRead read = read_watermarks(state, APPLICATION_ID_SQL, none, "id_watermarks", columns);
    if (!read.result.ok) return read.result;
    // Each counter is stored in turn; the failing column's counter is left at 0, so that it hands
    // out nothing, and the counters after it keep their values.
    for (size_t i = 0; i < std::size(columns); ++i) {
        counters[i]->store(s64(read.next[i].next));
        if (!read.next[i].ok) return {false, columns[i].error};
    }
    log_info(TOPIC_DATABASE,
             "db application IDs initialized next_player=% next_subscription=% next_ask=% next_bid=% "
             "next_transaction=% next_contract=%",
             next_player_id.load(), next_subscription_id.load(), next_ask_order_id.load(), next_bid_order_id.load(),
             next_transaction_id.load(), next_player_contract_id.load());
    return {true, {}};
}

DbResult db_raise_object_id_watermarks(DbState& state) {
    static constexpr WatermarkColumn columns[] = {
        {"block_max", "invalid block id watermark"},
        {"entity_max", "invalid entity id watermark"},
        {"item_max", "invalid item id watermark"},
        {"task_max", "invalid task id watermark"},
    };
    IdCounter<u64>* counters[] = {&next_block_id, &next_entity_id, &next_item_id, &next_task_id};
    DbParams params;
    params.add_u64(GENERATED_ID_BIT);
    WatermarkRead read = read_watermarks(state, OBJECT_ID_SQL, params, "object_id_watermarks", columns);
    if (!read.result.ok) return read.result;
    // Every column is checked before any counter moves, so a failed read changes nothing.
    for (size_t i = 0; i < std::size(columns); ++i)
        if (!read.next[i].ok) return {false, columns[i].error};
    for (size_t i = 0; i < std::size(columns); ++i) counters[i]->raise(read.next[i].next);
    log_info(TOPIC_DATABASE, "db object IDs raised next_block=% next_entity=% next_item=% next_task=%",
             next_block_id.load(), next_entity_id.load(), next_item_id.load(), next_task_id.load());
    return {true, {}};
}
