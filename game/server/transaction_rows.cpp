/*
 * Stores the fills of exchanges as table rows and reads them back, either from the table or from a
 * copy held in `state.transaction_cache`. A create settles the id first, then takes one of three
 * ways: deferred, queued on the pipeline, or run at once with its result checked. The two direct
 * ways add the fill to the cache once it is loaded, which lets later reads of an exchange skip the
 * database. Both queries share one row decoder, which notes null cells instead of dropping the
 * row.
 */
#include "game/server/transaction_rows.h"

#include <algorithm>

#include "definitions.h"
#include "engine/context.h"
#include "engine/format.h"
#include "game/block/exchange.h"
#include "game/id_counters.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_type_names.h"

namespace {

// The placeholders are matched by position alone, so $1 to $7 must stay in the order in which
// `db_create_transaction` adds its parameters.
constexpr const char* INSERT_SQL =
    "INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7)";
constexpr const char* READ_ALL_SQL =
    "SELECT id, price, volume, exchange_id, item_type, buyer, seller FROM transactions ORDER BY id";
// `exchange_id` is left out of the columns because the caller already knows it; the row decoder
// must therefore not depend on that column.
constexpr const char* READ_EXCHANGE_SQL =
    "SELECT id, price, volume, item_type, buyer, seller FROM transactions WHERE exchange_id = $1 ORDER BY id";

// Looks the column numbers up by name once per result, so the decoder does not depend on the
// SELECT order. PQfnumber gives -1 for a name the result lacks, as happens to `exchange_id` with
// READ_EXCHANGE_SQL.
struct TransactionColumns {
    int id, price, volume, exchange_id, item_type, buyer, seller;
    explicit TransactionColumns(const PGresult* result)
        : id(PQfnumber(result, "id")),
          price(PQfnumber(result, "price")),
          volume(PQfnumber(result, "volume")),
          exchange_id(PQfnumber(result, "exchange_id")),
          item_type(PQfnumber(result, "item_type")),
          buyer(PQfnumber(result, "buyer")),
          seller(PQfnumber(result, "seller")) {}
};

// The sign test comes first, so libpq is never asked about column -1; a column that is absent
// counts as null.
bool cell_null(const PGresult* result, int row, int column) { return column < 0 || PQgetisnull(result, row, column); }

// Returns true when a price, volume, item type, buyer or seller cell is null, not when decoding
// succeeds. The record is filled in either case, and `exchange_id` is left to the caller, since
// only one of the two queries selects it.
bool transaction_from_row(DbState& state, const PGresult* result, int row, const TransactionColumns& columns,
                          Transaction& transaction) {
    // Clears whatever the record held, so a member without a column, such as `time`, has its
    // default value.
    transaction = Transaction{};
    transaction.id = transaction_id(u64(db_int8_value(result, row, columns.id)));
    transaction.price = db_int8_value(result, row, columns.price);
    transaction.volume = db_int8_value(result, row, columns.volume);
    transaction.item_type = db_item_type_from_id(state, db_int8_value(result, row, columns.item_type));
    transaction.buyer_id = player_id(u64(db_int8_value(result, row, columns.buyer)));
    transaction.seller_id = player_id(u64(db_int8_value(result, row, columns.seller)));
    return cell_null(result, row, columns.price) || cell_null(result, row, columns.volume) ||
           cell_null(result, row, columns.item_type) || cell_null(result, row, columns.buyer) ||
           cell_null(result, row, columns.seller);
}

}  // namespace

DbCreateResult<transaction_id> db_create_transaction(DbState& state, s64 price, s64 volume, block_id exchange_id,
                                                     Type item_type, player_id buyer, player_id seller,
                                                     transaction_id id) {
    // A nonzero id from the caller is kept; 0 asks for a fresh one. A second 0 means that the
    // counter had none to give.
    if (id == 0) id = allocate_transaction_id();
    if (id == 0) return {false, 0, "create.transactions: no id available"};
    s64 type_id = db_item_type_id(state, item_type);
    // Tested before the connection, so a deferred create succeeds without one. The caller gets its
    // id, but here nothing is sent and the cache gains no entry.
    if (db_writes_deferred(state)) return {true, id, {}};
    if (!state.connection) return {false, 0, "create.transactions: no database connection"};

    // The values are formatted only at the very verbose level; at lower levels an empty string
    // saves that work on each insert.
    f64 start = db_log_begin("create", "transactions", INSERT_SQL,
                             context.verbosity >= VERBOSITY_VERY_VERBOSE
                                 ? format("price=%, volume=%, exchange_id=%, item_type=%, buyer=%, seller=%", price,
                                          volume, u64(exchange_id), db_item_type_name(item_type), u64(buyer),
                                          u64(seller))
                                 : std::string());
    DbParams params;
    params.add_u64(u64(id));
    params.add_int8(price);
    params.add_int8(volume);
    params.add_u64(u64(exchange_id));
    params.add_int8(type_id);
    params.add_u64(u64(buyer));
    params.add_u64(u64(seller));
    // Shared by the pipelined and the immediate path so that both mirror a fill in the same way.
    // While the cache is not loaded it does nothing, because `db_read_transactions` then queries
    // the table.
    auto append_cache = [&] {
        if (!state.caches_loaded) return;
        Cached_Transaction entry;
        entry.exchange_id = exchange_id;
        entry.transaction.id = id;
        entry.transaction.buyer_id = buyer;
        entry.transaction.seller_id = seller;
        entry.transaction.item_type = item_type;
        entry.transaction.price = price;
        entry.transaction.volume = volume;
        // The INSERT carries no time, so this stamp lives only in the cached entry; an entry read
        // back from the table does not have it.
        entry.transaction.time = exchange_now();
        state.transaction_cache.push_back(entry);
    };
    if (state.pipeline_active) {
        // Success here means only that the statement was sent. The cache entry is added before the
        // server's answer is known, and the expected status is passed along for the later check.
        bool sent = db_async_send_params(state, "create", "transactions", u64(id), INSERT_SQL, params.count,
                                         params.types, params.values, params.lengths, params.formats,
                                         DB_FORMAT_BINARY, PGRES_COMMAND_OK);
        if (sent) append_cache();
        return {sent, id, {}};
    }
    PGresult* result = PQexecParams(state.connection, INSERT_SQL, params.count, params.types, params.values,
                                    params.lengths, params.formats, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, "create", "transactions");
    if (!check.ok) {
        // A failed result still owns memory and must be cleared, but libpq can also return null,
        // for example when it runs out of memory.
        if (result) PQclear(result);
        return {false, 0, std::move(check.error)};
    }
    int rows = PQntuples(result);
    PQclear(result);
    // Runs after the status check, so on this path a row that the server refused never enters the
    // cache.
    append_cache();
    db_log_finish("create", "transactions", rows, "", start);
    return {true, id, {}};
}

DbStoredRows<Cached_Transaction> db_read_transaction_cache(DbState& state) {
    DbStoredRows<Cached_Transaction> read;
    f64 start = db_log_begin("read", "transactions", READ_ALL_SQL, "");
    PGresult* result =
        PQexecParams(state.connection, READ_ALL_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "transactions");
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    int rows = PQntuples(result);
    TransactionColumns columns(result);
    // Both vectors are sized together, since entry n of `null_cell` describes entry n of `rows`.
    read.rows.resize(size_t(rows));
    read.null_cell.resize(size_t(rows));
    for (int row = 0; row < rows; ++row) {
        Cached_Transaction& entry = read.rows[size_t(row)];
        entry.exchange_id = block_id(u64(db_int8_value(result, row, columns.exchange_id)));
        // The decoder must stay on the left of the `||`: it fills the transaction as a side
        // effect, and a null `exchange_id` tested first would skip it and leave the entry empty.
        entry.null_cell = transaction_from_row(state, result, row, columns, entry.transaction) ||
                          cell_null(result, row, columns.exchange_id);
        read.null_cell[size_t(row)] = entry.null_cell;
    }
    PQclear(result);
    db_log_finish("read", "transactions", rows, "", start);
    read.ok = true;
    return read;
}

DbStoredRows<Transaction> db_read_transactions(DbState& state, block_id exchange_id) {
    DbStoredRows<Transaction> read;
    if (state.caches_loaded) {
        // The cache is in id order from the load, then in write order; a frame's fills are
        // written book by book, so ids of several books can come out of order there.
        std::vector<const Cached_Transaction*> matching;
        // Collects pointers so that sorting leaves the cache's own order alone. They hold only
        // while nothing is appended to the cache, and the rows are copied out before returning.
        for (const Cached_Transaction& entry : state.transaction_cache)
            if (entry.exchange_id == exchange_id) matching.push_back(&entry);
        // Cached ids 7, 9, 8 come out as 7, 8, 9, matching the ORDER BY of the query path.
        std::stable_sort(matching.begin(), matching.end(), [](const Cached_Transaction* a, const Cached_Transaction* b) {
            return u64(a->transaction.id) < u64(b->transaction.id);
        });
        for (const Cached_Transaction* entry : matching) {
            read.rows.push_back(entry->transaction);
            read.null_cell.push_back(entry->null_cell);
        }
        log_verbose(TOPIC_DATABASE, "read.transactions ok rows=% cache=hit exchange_id=%", read.rows.size(),
                    u64(exchange_id));
        read.ok = true;
        return read;
    }
    DbParams params;
    params.add_u64(u64(exchange_id));
    f64 start = db_log_begin("read", "transactions", READ_EXCHANGE_SQL, format("exchange_id=%", u64(exchange_id)));
    // Without a connection the result is null and goes through the same check as a failed query,
    // so both end in the one error branch below.
    PGresult* result = state.connection ? PQexecParams(state.connection, READ_EXCHANGE_SQL, params.count,
                                                       params.types, params.values, params.lengths, params.formats,
                                                       DB_FORMAT_BINARY)
                                        : nullptr;
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "transactions");
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    int rows = PQntuples(result);
    TransactionColumns columns(result);
    read.rows.resize(size_t(rows));
    read.null_cell.resize(size_t(rows));
    for (int row = 0; row < rows; ++row)
        read.null_cell[size_t(row)] = transaction_from_row(state, result, row, columns, read.rows[size_t(row)]);
    PQclear(result);
    db_log_finish("read", "transactions", rows, "cache=miss", start);
    read.ok = true;
    return read;
}
