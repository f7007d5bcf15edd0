/*
 * Writes and reads both order tables through one set of templates, with AskRows and BidRows
 * supplying the SQL, the cache and the id counter. A write is queued when the pipeline is active
 * and runs synchronously otherwise; its cache step follows only a statement that was queued or
 * succeeded. Beside each cache lies an index from order id to positions, and the append and remove
 * steps here change both together. A read of one exchange scans the loaded cache or queries the
 * table, and sorts by id either way.
 */
#include "game/server/order_rows.h"

#include <algorithm>

#include "definitions.h"
#include "engine/context.h"
#include "engine/format.h"
#include "game/block/exchange.h"
#include "game/id_counters.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_type_names.h"

namespace {

// What differs between the two tables.
struct AskRows {
    using OrderT = AskOrder;
    using IdT = ask_order_id;
    using CachedT = Cached_Ask_Order;
    static constexpr const char* table = "ask_orders";
    // The placeholders are positional: create_order adds its six parameters in exactly this column
    // order.
    static constexpr const char* insert_sql =
        "INSERT INTO ask_orders(id, owner_id, exchange_id, item_type, price, volume) VALUES ($1, $2, $3, $4, $5, $6)";
    static constexpr const char* volume_sql = "UPDATE ask_orders SET volume = $2 WHERE id = $1";
    static constexpr const char* delete_sql = "DELETE FROM ask_orders WHERE id = $1";
    // The column order of the result does not matter, because OrderColumns looks the columns up by
    // name.
    static constexpr const char* read_all_sql = "SELECT * FROM ask_orders";
    static constexpr const char* read_exchange_sql = "SELECT * FROM ask_orders WHERE exchange_id = $1";
    static constexpr const char* hit_line = "read.ask_orders ok rows=% cache=hit exchange_id=%";
    static std::vector<CachedT>& cache(DbState& state) { return state.ask_order_cache; }
    static DbOrderCacheIndex& index(DbState& state) { return state.ask_order_cache_index; }
    static IdT allocate() { return allocate_ask_order_id(); }
};
// The templates reach these members by name, so a member they need must exist in both structs.
struct BidRows {
    using OrderT = BidOrder;
    using IdT = bid_order_id;
    using CachedT = Cached_Bid_Order;
    static constexpr const char* table = "bid_orders";
    static constexpr const char* insert_sql =
        "INSERT INTO bid_orders(id, owner_id, exchange_id, item_type, price, volume) VALUES ($1, $2, $3, $4, $5, $6)";
    static constexpr const char* volume_sql = "UPDATE bid_orders SET volume = $2 WHERE id = $1";
    static constexpr const char* delete_sql = "DELETE FROM bid_orders WHERE id = $1";
    static constexpr const char* read_all_sql = "SELECT * FROM bid_orders";
    static constexpr const char* read_exchange_sql = "SELECT * FROM bid_orders WHERE exchange_id = $1";
    static constexpr const char* hit_line = "read.bid_orders ok rows=% cache=hit exchange_id=%";
    static std::vector<CachedT>& cache(DbState& state) { return state.bid_order_cache; }
    static DbOrderCacheIndex& index(DbState& state) { return state.bid_order_cache_index; }
    static IdT allocate() { return allocate_bid_order_id(); }
};

// The cache's index, built again when the cache was replaced behind it (the load, a reset).
template <class Rows>
DbOrderCacheIndex& cache_index(DbState& state) {
    DbOrderCacheIndex& index = Rows::index(state);
    auto& cache = Rows::cache(state);
    // A differing entry count marks the index as stale: after a load of 500 rows behind an index
    // built for 0, the next use rebuilds it in one pass over the cache. The steps below therefore
    // set `entries` after each change of length, or the next call would rebuild for nothing.
    if (index.entries != cache.size()) {
        index.clear();
        for (size_t i = 0; i < cache.size(); ++i) index.positions[u64(cache[i].order.id)].push_back(u32(i));
        index.entries = cache.size();
    }
    return index;
}

template <class Rows>
void cache_append(DbState& state, const typename Rows::CachedT& entry) {
    DbOrderCacheIndex& index = cache_index<Rows>(state);
    auto& cache = Rows::cache(state);
    // The size before the push is the new entry's position: with 3 entries cached, the new one
    // lands at 3.
    index.positions[u64(entry.order.id)].push_back(u32(cache.size()));
    cache.push_back(entry);
    index.entries = cache.size();
}

// The first entry of the id (the lowest position) gets the volume.
template <class Rows>
void cache_set_volume(DbState& state, u64 id, s64 volume) {
    DbOrderCacheIndex& index = cache_index<Rows>(state);
    auto found = index.positions.find(id);
    if (found == index.positions.end() || found->second.empty()) return;
    // The position list is not sorted, since a removal elsewhere may rewrite one of its values:
    // [2, 5] becomes [2, 0] when the last entry, 5, moves into slot 0. Hence the minimum and not
    // the front.
    u32 first = *std::min_element(found->second.begin(), found->second.end());
    Rows::cache(state)[first].order.volume = volume;
}

// Every entry of the id leaves as a walk from the front would take it out: the lowest position
// first, the last entry moved into its place (and looked at again when it has the id too).
template <class Rows>
void cache_remove(DbState& state, u64 id) {
    DbOrderCacheIndex& index = cache_index<Rows>(state);
    auto& cache = Rows::cache(state);
    // Removing id 7 from ids [7, 4, 7] starts with positions [0, 2]. The first round takes slot 0,
    // moves the last entry into it and leaves [7, 4] with positions [0]; the second takes slot 0
    // again, moves 4 there and leaves [4]. The third finds no list for 7 and returns.
    for (;;) {
        auto found = index.positions.find(id);
        if (found == index.positions.end()) return;
        std::vector<u32>& positions = found->second;
        auto lowest = std::min_element(positions.begin(), positions.end());
        u32 at = *lowest;
        positions.erase(lowest);
        // An emptied list goes at once, so the lookup above ends the loop and the minimum is not
        // taken of an empty list. `positions` must not be used after this erase.
        if (positions.empty()) index.positions.erase(found);
        u32 last = u32(cache.size() - 1);
        if (at != last) {
            u64 moved = u64(cache[last].order.id);
            // The moved entry's list holds `last`, because each cache entry has its position in
            // the index; the find below is dereferenced without a check on the strength of that.
            // When the moved entry has the removed id too, this is the same list, still holding
            // `last`.
            std::vector<u32>& moved_positions = index.positions[moved];
            *std::find(moved_positions.begin(), moved_positions.end(), last) = at;
            cache[at] = cache[last];
        }
        cache.pop_back();
        index.entries = cache.size();
    }
}

// Gates the formatting of parameter texts for the write statements, so that a quieter log does not
// pay for building them.
bool begin_line_wanted() { return context.verbosity >= VERBOSITY_VERY_VERBOSE; }

// A synchronous command checked against PGRES_COMMAND_OK; the result is cleared.
DbResultCheck exec_command(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                           std::string_view table) {
    PGresult* result = PQexecParams(state.connection, sql, params.count, params.types, params.values, params.lengths,
                                    params.formats, DB_FORMAT_BINARY);
    // The result is checked before it is cleared, and cleared on success and failure alike, since
    // libpq leaves its ownership with the caller.
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, operation, table);
    if (result) PQclear(result);
    return check;
}

// True says that the statement was queued, not that the database has carried it out.
bool queue_command(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                   std::string_view table, u64 object_id) {
    return db_async_send_params(state, operation, table, object_id, sql, params.count, params.types, params.values,
                                params.lengths, params.formats, DB_FORMAT_BINARY, PGRES_COMMAND_OK);
}

template <class Rows>
DbCreateResult<typename Rows::IdT> create_order(DbState& state, player_id owner_id, block_id exchange_id,
                                                Type item_type, s64 price, s64 volume, typename Rows::IdT id) {
    // An id passed in is used as it is, so that the later create of a deferred order writes the id
    // already handed out. A zero that remains after the allocation means that the counter gave
    // none.
    if (id == 0) id = Rows::allocate();
    if (id == 0) return {false, 0, format("create.%: no id available", Rows::table)};
    s64 type_id = db_item_type_id(state, item_type);
    // This return comes before the insert and the cache step: a deferred order is in neither the
    // table nor the cache until it is created again with its id.
    if (db_writes_deferred(state)) return {true, id, {}};
    if (!state.connection) return {false, 0, format("create.%: no database connection", Rows::table)};

    f64 start = db_log_begin("create", Rows::table, Rows::insert_sql,
                             begin_line_wanted() ? format("owner_id=%, exchange_id=%, item_type=%, price=%, volume=%",
                                                          u64(owner_id), u64(exchange_id),
                                                          db_item_type_name(item_type), price, volume)
                                                 : std::string());
    DbParams params;
    params.add_u64(u64(id));
    params.add_u64(u64(owner_id));
    params.add_u64(u64(exchange_id));
    params.add_int8(type_id);
    params.add_int8(price);
    params.add_int8(volume);
    // Mirrors the row into the cache for both write paths. Before the caches are loaded it does
    // nothing. The insert has no time column, so `time` is taken when the entry is appended, which
    // for a deferred order is the later create and not the placement.
    auto append_cache = [&] {
        if (!state.caches_loaded) return;
        typename Rows::CachedT entry;
        entry.exchange_id = exchange_id;
        entry.order.object_type = type_of<Order>();
        entry.order.owner_id = owner_id;
        entry.order.item_type = item_type;
        entry.order.price = price;
        entry.order.volume = volume;
        entry.order.time = exchange_now();
        entry.order.id = id;
        cache_append<Rows>(state, entry);
    };
    // libpq refuses synchronous calls such as PQexecParams in pipeline mode, so an active pipeline
    // needs the queued path. If queueing fails, the id is still returned and the error text is
    // empty: callers must go by the ok flag.
    if (state.pipeline_active) {
        bool sent = queue_command(state, Rows::insert_sql, params, "create", Rows::table, u64(id));
        if (sent) append_cache();
        return {sent, id, {}};
    }
    DbResultCheck check = exec_command(state, Rows::insert_sql, params, "create", Rows::table);
    if (!check.ok) return {false, 0, std::move(check.error)};
    append_cache();
    db_log_finish("create", Rows::table, 0, "", start);
    return {true, id, {}};
}

// The write of an existing row (volume or delete) with the cache step that follows a queued or
// successful statement.
template <class Rows, class CacheStep>
DbResult write_existing(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                        u64 id, std::string_view params_text, CacheStep cache_step) {
    if (!state.connection) return {false, format("%.%: no database connection", operation, Rows::table)};
    f64 start = db_log_begin(operation, Rows::table, sql, params_text);
    if (state.pipeline_active) {
        bool sent = queue_command(state, sql, params, operation, Rows::table, id);
        // The cache changes as soon as the statement is queued, so a read that follows in the same
        // frame sees the new state before the database has answered.
        if (sent && state.caches_loaded) cache_step();
        return {sent, {}};
    }
    // An UPDATE or DELETE that matches no row still ends with PGRES_COMMAND_OK, so an unknown id
    // counts as success here, and the cache steps likewise pass over an id they do not find.
    DbResultCheck check = exec_command(state, sql, params, operation, Rows::table);
    if (!check.ok) return {false, std::move(check.error)};
    if (state.caches_loaded) cache_step();
    db_log_finish(operation, Rows::table, -1, "", start);
    return {true, {}};
}

template <class Rows>
DbResult update_volume(DbState& state, typename Rows::IdT id, s64 volume) {
    // The id goes first and the volume second, to match $1 and $2 in the statement.
    DbParams params;
    params.add_u64(u64(id));
    params.add_int8(volume);
    std::string text = begin_line_wanted() ? format("id=%, volume=%", u64(id), volume) : std::string();
    // The lambda captures by reference, which holds because write_existing runs it before
    // returning and does not keep it.
    return write_existing<Rows>(state, Rows::volume_sql, params, "update", u64(id), text,
                                [&] { cache_set_volume<Rows>(state, u64(id), volume); });
}

template <class Rows>
DbResult delete_order(DbState& state, typename Rows::IdT id) {
    DbParams params;
    params.add_u64(u64(id));
    std::string text = begin_line_wanted() ? format("id=%", u64(id)) : std::string();
    return write_existing<Rows>(state, Rows::delete_sql, params, "delete", u64(id), text,
                                [&] { cache_remove<Rows>(state, u64(id)); });
}

// The columns of an order row, found by name.
struct OrderColumns {
    // PQfnumber gives -1 for a name the result lacks; cell_null counts such a column as NULL.
    int id, owner_id, exchange_id, item_type, price, volume;
    explicit OrderColumns(const PGresult* result)
        : id(PQfnumber(result, "id")),
          owner_id(PQfnumber(result, "owner_id")),
          exchange_id(PQfnumber(result, "exchange_id")),
          item_type(PQfnumber(result, "item_type")),
          price(PQfnumber(result, "price")),
          volume(PQfnumber(result, "volume")) {}
};

bool cell_null(const PGresult* result, int row, int column) {
    return column < 0 || PQgetisnull(result, row, column);
}

// One order from its row; true when a cell the order needs held NULL.
template <class Rows>
bool order_from_row(DbState& state, const PGresult* result, int row, const OrderColumns& columns,
                    typename Rows::OrderT& order) {
    // The reset gives default values to the fields that the table does not store.
    order = typename Rows::OrderT{};
    order.object_type = type_of<Order>();
    order.id = typename Rows::IdT(u64(db_int8_value(result, row, columns.id)));
    order.owner_id = player_id(u64(db_int8_value(result, row, columns.owner_id)));
    order.item_type = db_item_type_from_id(state, db_int8_value(result, row, columns.item_type));
    order.price = db_int8_value(result, row, columns.price);
    order.volume = db_int8_value(result, row, columns.volume);
    // A row with a NULL is marked and not dropped, so the caller decides what becomes of it. The
    // exchange id is not looked at here: read_cache checks it itself, and read_exchange has
    // already filtered by it.
    return cell_null(result, row, columns.owner_id) || cell_null(result, row, columns.item_type) ||
           cell_null(result, row, columns.price) || cell_null(result, row, columns.volume);
}

template <class Rows>
DbStoredRows<typename Rows::CachedT> read_cache(DbState& state) {
    DbStoredRows<typename Rows::CachedT> read;
    f64 start = db_log_begin("read", Rows::table, Rows::read_all_sql, "");
    PGresult* result =
        PQexecParams(state.connection, Rows::read_all_sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", Rows::table);
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    int rows = PQntuples(result);
    OrderColumns columns(result);
    // Both vectors get one element per row, so that null_cell[i] speaks of rows[i].
    read.rows.resize(size_t(rows));
    read.null_cell.resize(size_t(rows));
    for (int row = 0; row < rows; ++row) {
        auto& entry = read.rows[size_t(row)];
        entry.exchange_id = block_id(u64(db_int8_value(result, row, columns.exchange_id)));
        // order_from_row must stand first: it also fills the order, and with the operands swapped
        // a NULL exchange id would short-circuit past it.
        entry.null_cell = order_from_row<Rows>(state, result, row, columns, entry.order) ||
                          cell_null(result, row, columns.exchange_id);
        read.null_cell[size_t(row)] = entry.null_cell;
    }
    PQclear(result);
    db_log_finish("read", Rows::table, rows, "", start);
    read.ok = true;
    return read;
}

// Sorts the rows (and their null marks) by id: ids follow placement, so orders of one price keep
// their age across a restart whatever order the table returns.
template <class OrderT>
void sort_by_id(DbStoredRows<OrderT>& read) {
    // Sorts positions and then applies them to both vectors, which keeps each mark with its row.
    // Ids [9, 4, 6] with marks [0, 1, 0] give positions [1, 2, 0], so the rows become [4, 6, 9]
    // and the marks [1, 0, 0].
    std::vector<size_t> order(read.rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return u64(read.rows[a].id) < u64(read.rows[b].id); });
    std::vector<OrderT> rows;
    std::vector<u8> nulls;
    rows.reserve(order.size());
    nulls.reserve(order.size());
    for (size_t i : order) {
        rows.push_back(read.rows[i]);
        nulls.push_back(read.null_cell[i]);
    }
    read.rows = std::move(rows);
    read.null_cell = std::move(nulls);
}

template <class Rows>
DbStoredRows<typename Rows::OrderT> read_exchange(DbState& state, block_id exchange_id) {
    DbStoredRows<typename Rows::OrderT> read;
    // A loaded cache is the whole answer: an exchange without entries gives an empty, successful
    // read and no query. The scan covers the full cache because the index is keyed by order id,
    // not by exchange.
    if (state.caches_loaded) {
        for (const auto& entry : Rows::cache(state)) {
            if (entry.exchange_id != exchange_id) continue;
            read.rows.push_back(entry.order);
            read.null_cell.push_back(entry.null_cell);
        }
        sort_by_id(read);
        log_verbose(TOPIC_DATABASE, Rows::hit_line, read.rows.size(), u64(exchange_id));
        read.ok = true;
        return read;
    }
    DbParams params;
    params.add_u64(u64(exchange_id));
    f64 start = db_log_begin("read", Rows::table, Rows::read_exchange_sql, format("exchange_id=%", u64(exchange_id)));
    // Without a connection no query is sent and the null result goes to db_result_ok, so this case
    // has no separate check.
    PGresult* result = state.connection ? PQexecParams(state.connection, Rows::read_exchange_sql, params.count,
                                                       params.types, params.values, params.lengths, params.formats,
                                                       DB_FORMAT_BINARY)
                                        : nullptr;
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", Rows::table);
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    int rows = PQntuples(result);
    OrderColumns columns(result);
    read.rows.resize(size_t(rows));
    read.null_cell.resize(size_t(rows));
    for (int row = 0; row < rows; ++row)
        read.null_cell[size_t(row)] = order_from_row<Rows>(state, result, row, columns, read.rows[size_t(row)]);
    PQclear(result);
    // The query has no ORDER BY, so its row order is unspecified until this sort.
    sort_by_id(read);
    db_log_finish("read", Rows::table, rows, "cache=miss", start);
    read.ok = true;
    return read;
}

}  // namespace

// The public functions only choose the table through the template argument; the rules for ids,
// deferral and the cache are those of the shared templates.
DbCreateResult<ask_order_id> db_create_ask_order(DbState& state, player_id owner_id, block_id exchange_id,
                                                 Type item_type, s64 price, s64 volume, ask_order_id id) {
    return create_order<AskRows>(state, owner_id, exchange_id, item_type, price, volume, id);
}
DbCreateResult<bid_order_id> db_create_bid_order(DbState& state, player_id owner_id, block_id exchange_id,
                                                 Type item_type, s64 price, s64 volume, bid_order_id id) {
    return create_order<BidRows>(state, owner_id, exchange_id, item_type, price, volume, id);
}
DbResult db_update_ask_order_volume(DbState& state, ask_order_id id, s64 volume) {
    return update_volume<AskRows>(state, id, volume);
}
DbResult db_update_bid_order_volume(DbState& state, bid_order_id id, s64 volume) {
    return update_volume<BidRows>(state, id, volume);
}
DbResult db_delete_ask_order(DbState& state, ask_order_id id) { return delete_order<AskRows>(state, id); }
DbResult db_delete_bid_order(DbState& state, bid_order_id id) { return delete_order<BidRows>(state, id); }

// The rows are handed back without touching the caches in `state`, and writes mirror nothing there
// until `caches_loaded` is set.
DbStoredRows<Cached_Bid_Order> db_read_bid_order_cache(DbState& state) { return read_cache<BidRows>(state); }
DbStoredRows<Cached_Ask_Order> db_read_ask_order_cache(DbState& state) { return read_cache<AskRows>(state); }
DbStoredRows<BidOrder> db_read_bid_orders(DbState& state, block_id exchange_id) {
    return read_exchange<BidRows>(state, exchange_id);
}
DbStoredRows<AskOrder> db_read_ask_orders(DbState& state, block_id exchange_id) {
    return read_exchange<AskRows>(state, exchange_id);
}
