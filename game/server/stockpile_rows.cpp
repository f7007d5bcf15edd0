/*
 * Stores stockpiles and their slots in two tables and rebuilds stockpiles_by_id from them at load.
 * Most writes go through run_command, which queues them on an active pipeline or executes them
 * directly; the two upserts first check whether writes are deferred and then only mark the
 * stockpile dirty. Loading depends on its order: stockpile rows create the grids, slot rows are
 * placed into them, and only then are the counts recomputed and written back. The reads are
 * synchronous libpq calls, so they must not run while the connection is in pipeline mode.
 */
#include "game/server/stockpile_rows.h"

#include <mutex>
#include <vector>

#include "definitions.h"
#include "engine/format.h"
#include "game/id_counters.h"
#include "game/item/item_pool.h"
#include "game/server/database_pipeline.h"
#include "game/server/database_startup_reads.h"

namespace {

constexpr const char* UPSERT_STOCKPILE_SQL =
    "INSERT INTO stockpiles(id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) VALUES ($1, $2, "
    "$3, $4, $5, $6, $7, $8) ON CONFLICT (id) DO UPDATE SET owner_id = EXCLUDED.owner_id, start_x = "
    "EXCLUDED.start_x, start_y = EXCLUDED.start_y, end_x = EXCLUDED.end_x, end_y = EXCLUDED.end_y, \"current\" = "
    "EXCLUDED.\"current\", capacity = EXCLUDED.capacity";
constexpr const char* DELETE_STOCKPILE_SQL = "DELETE FROM stockpiles WHERE id = $1";
// The conflict key is stockpile and position, so a tile has at most one row and a new item on it
// overwrites the old one.
constexpr const char* UPSERT_STOCKPILE_SLOT_SQL =
    "INSERT INTO stockpile_slots(stockpile_id, x, y, item_id, state) VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
    "(stockpile_id, x, y) DO UPDATE SET item_id = EXCLUDED.item_id, state = EXCLUDED.state";
constexpr const char* DELETE_STOCKPILE_SLOTS_SQL = "DELETE FROM stockpile_slots WHERE stockpile_id = $1";
constexpr const char* READ_STOCKPILES_SQL =
    "SELECT id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity FROM stockpiles ORDER BY id";
constexpr const char* READ_STOCKPILE_SLOTS_SQL =
    "SELECT stockpile_id, x, y, item_id, state FROM stockpile_slots ORDER BY stockpile_id, y, x";

// A command on the current path (queued while pipelined, else synchronous and checked) and its
// finish line once it ran.
DbResult run_command(DbState& state, const char* sql, const DbParams& params, std::string_view operation,
                     std::string_view table, u64 object_id, s32 finish_rows, f64 start) {
    // While pipelined, ok means that the command was queued, not that it ran, which is why the
    // finish line is left out in that case.
    DbResult result = db_send_or_exec_params(state, sql, params, operation, table, object_id);
    if (result.ok && !state.pipeline_active) db_log_finish(operation, table, finish_rows, "", start);
    return result;
}

// A synchronous binary read; null (with the error text set) unless the rows arrived.
PGresult* run_read(DbState& state, const char* sql, std::string_view table, std::string& error) {
    // The caller owns a returned result and must PQclear it; on failure it is cleared here and
    // null is returned.
    PGresult* result = PQexecParams(state.connection, sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    if (check.ok) return result;
    if (result) PQclear(result);
    error = std::move(check.error);
    return nullptr;
}

// The columns by name, in the order given.
template <size_t N>
void find_columns(const PGresult* result, const char* const (&names)[N], int (&index)[N]) {
    // PQfnumber gives -1 for a name the result does not have. Looking columns up by name keeps the
    // readers independent of the order in the SELECT.
    for (size_t i = 0; i < N; ++i) index[i] = PQfnumber(result, names[i]);
}

// Registers each accepted row with an empty slot grid and returns the accepted ids, which
// db_read_stockpiles uses afterwards to correct the counts.
std::vector<stockpile_id> read_stockpile_rows(const PGresult* result, const int (&column)[8]) {
    std::vector<stockpile_id> read;
    int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        s64 values[8];
        for (int i = 0; i < 8; ++i) values[i] = db_int8_value(result, row, column[i]);
        // Rows the server never writes are refused: negative ids, and rectangles larger than
        // a stockpile may be (which would make a grid of any size). A refused row still keeps
        // its id from being handed out again.
        if (values[0] < 0 || values[1] < 0) continue;
        // The end is exclusive: start -5 and end 3 give a width of 8, and an end at or before the
        // start gives 0. Subtracting as u64 avoids signed overflow when the two coordinates lie
        // very far apart.
        u64 width = values[4] > values[2] ? u64(values[4]) - u64(values[2]) : 0;
        u64 height = values[5] > values[3] ? u64(values[5]) - u64(values[3]) : 0;
        constexpr u64 most = u64(STOCKPILE_MAX_TILES);
        // The sides are checked before the product because the product can wrap: two sides of 2^32
        // would multiply to 0 in u64 and pass as a tiny area.
        if (width > most || height > most || width * height > most) {
            remember_stockpile_id(stockpile_id(u64(values[0])));
            continue;
        }
        Stockpile stockpile;
        stockpile.id = stockpile_id(u64(values[0]));
        stockpile.owner_id = player_id(u64(values[1]));
        stockpile.start = world_tile(values[2], values[3]);
        stockpile.end = world_tile(values[4], values[5]);
        stockpile.current = values[6];
        stockpile.capacity = values[7];
        // The object now equals its stored row, so it starts as saved and with nothing to write.
        stockpile.db_dirty = false;
        stockpile.db_saved = true;
        // An id already in the map is replaced, its old slots included. From here on only
        // `registered` may be used, as the local has been moved from.
        Stockpile& registered = stockpiles_by_id[stockpile.id] = std::move(stockpile);
        // Must happen before the slot rows are placed, since place_slot_rows drops a position that
        // has no slot in the grid.
        init_stockpile_slots(registered);
        remember_stockpile_id(registered.id);
        read.push_back(registered.id);
    }
    return read;
}

// Needs the stockpiles already registered and item_pools_mutex held by the caller. A later row for
// the same position would overwrite the earlier one.
void place_slot_rows(const PGresult* result, const int (&column)[5]) {
    int rows = PQntuples(result);
    for (int row = 0; row < rows; ++row) {
        s64 id = db_int8_value(result, row, column[0]);
        world_tile pos(db_int8_value(result, row, column[1]), db_int8_value(result, row, column[2]));
        s64 item = db_int8_value(result, row, column[3]);
        s64 state = db_int8_value(result, row, column[4]);
        // A negative id is sent straight to the not-found branch; converted to u64 it would turn
        // into a huge, unrelated id.
        auto found = id < 0 ? stockpiles_by_id.end() : stockpiles_by_id.find(stockpile_id(u64(id)));
        if (found == stockpiles_by_id.end()) {
            log_warning(TOPIC_DATABASE, "read.stockpile_slots: slot references missing stockpile id=%; skipping.", id);
            continue;
        }
        // Values the server never writes: a negative item id or a state that is not one byte.
        if (item < 0 || state < 0 || state > 255) continue;
        Stockpile& stockpile = found->second;

        ItemSlot slot;
        slot.owner = make_stockpile_owner(stockpile.id);
        slot.pos = pos;
        slot.stack_id = item_id(u64(item));
        slot.state = ITEM_SLOT_STATE(u8(state));
        slot.pool_index = -1;
        // Item stacks are loaded with their chunks, so at start-up no stack has an owner yet.
        if (item != 0 && !get_item_owner(slot.stack_id).found)
            log_warning(TOPIC_DATABASE,
                        "read.stockpile_slots: stockpile % slot % references item % before item persistence is "
                        "available.",
                        stockpile.id, pos, item);

        s64 index = stockpile_slot_index(&stockpile, pos);
        // A position outside the stockpile's rectangle is dropped without a log line; the bounds
        // test also protects the vector access below.
        if (index < 0 || index >= s64(stockpile.item_slots.slots.size())) continue;
        slot.index = index;
        stockpile.item_slots.slots[size_t(index)] = slot;
    }
}

}  // namespace

DbResult db_upsert_stockpile(DbState& state, Stockpile& stockpile) {
    // With writes deferred, ok means only that the stockpile is marked dirty; no statement is
    // built or sent.
    if (db_writes_deferred(state)) {
        stockpile_mark_db_dirty(&stockpile);
        return {true, {}};
    }
    DbParams params;
    // The parameters are positional, so this order has to match $1 to $8 in UPSERT_STOCKPILE_SQL.
    params.add_u64(stockpile.id);
    params.add_u64(stockpile.owner_id);
    params.add_int8(stockpile.start.x);
    params.add_int8(stockpile.start.y);
    params.add_int8(stockpile.end.x);
    params.add_int8(stockpile.end.y);
    params.add_int8(stockpile.current);
    params.add_int8(stockpile.capacity);
    f64 start = db_log_begin("upsert", "stockpiles", UPSERT_STOCKPILE_SQL,
                             format("id=% owner=% start=% end=% current=% capacity=%", stockpile.id, stockpile.owner_id,
                                    stockpile.start, stockpile.end, stockpile.current, stockpile.capacity));
    return run_command(state, UPSERT_STOCKPILE_SQL, params, "upsert", "stockpiles", stockpile.id, 1, start);
}

// Assigns no id of its own: the stockpile must arrive with its id set, and that id is handed back.
// The write is the ordinary upsert, so an existing row with this id is overwritten, and deferral
// applies here too.
DbStockpileCreate db_create_stockpile(DbState& state, Stockpile& stockpile) {
    DbResult result = db_upsert_stockpile(state, stockpile);
    if (!result.ok) return {false, stockpile_id(0), std::move(result.error)};
    return {true, stockpile.id, {}};
}

// Has no deferral check, unlike the upserts, and addresses the stockpiles table alone; slot rows
// are removed by a separate statement.
DbResult db_delete_stockpile(DbState& state, stockpile_id id) {
    DbParams params;
    params.add_u64(id);
    f64 start = db_log_begin("delete", "stockpiles", DELETE_STOCKPILE_SQL, format("id=%", id));
    return run_command(state, DELETE_STOCKPILE_SQL, params, "delete", "stockpiles", id, -1, start);
}

DbResult db_upsert_stockpile_slot(DbState& state, stockpile_id id, const ItemSlot& slot) {
    if (db_writes_deferred(state)) {
        auto found = stockpiles_by_id.find(id);
        // An unknown stockpile is a failure with an empty error text, so a caller that logs the
        // error has to supply the context itself.
        if (found == stockpiles_by_id.end()) return {false, {}};
        // A slot has no dirty mark of its own here, so a single changed slot marks its whole
        // stockpile.
        stockpile_mark_db_dirty(&found->second);
        return {true, {}};
    }
    DbParams params;
    params.add_u64(id);
    params.add_int8(slot.pos.x);
    params.add_int8(slot.pos.y);
    params.add_u64(slot.stack_id);
    // Written as the number of the state's byte, the form that place_slot_rows checks against 0 to
    // 255 and casts back.
    params.add_int8(s64(u8(slot.state)));
    f64 start = db_log_begin("upsert", "stockpile_slots", UPSERT_STOCKPILE_SLOT_SQL,
                             format("stockpile_id=% pos=% item=% state=%", id, slot.pos, slot.stack_id, slot.state));
    return run_command(state, UPSERT_STOCKPILE_SLOT_SQL, params, "upsert", "stockpile_slots", id, 1, start);
}

// Deletes all of the stockpile's slot rows and then writes the current ones. The deletion has to
// go first, or it would remove the rows just written.
DbResult db_replace_stockpile_slots(DbState& state, const Stockpile& stockpile) {
    DbParams params;
    params.add_u64(stockpile.id);
    f64 start = db_log_begin("replace", "stockpile_slots", DELETE_STOCKPILE_SLOTS_SQL,
                             format("stockpile_id=%", stockpile.id));
    if (state.pipeline_active) {
        if (!db_async_send_params(state, "delete", "stockpile_slots", stockpile.id, DELETE_STOCKPILE_SLOTS_SQL,
                                  params.count, params.types, params.values, params.lengths, params.formats,
                                  DB_FORMAT_TEXT, PGRES_COMMAND_OK))
            return {false, "could not queue stockpile slot replacement"};
    } else {
        DbResult deleted = db_send_or_exec_params(state, DELETE_STOCKPILE_SLOTS_SQL, params, "replace",
                                                  "stockpile_slots", stockpile.id);
        if (!deleted.ok) return deleted;
    }
    s32 written = 0;
    for (const ItemSlot& slot : stockpile.item_slots.slots) {
        // An empty slot is represented by having no row: of three slots with one at NONE, two rows
        // are written and the count is 2.
        if (slot.state == ITEM_SLOT_STATE::NONE) continue;
        DbResult upserted = db_upsert_stockpile_slot(state, stockpile.id, slot);
        // Stops at the first failed slot. The deletion and the slots before it are not undone
        // here, so the caller has to treat the stored slots as incomplete.
        if (!upserted.ok) return upserted;
        ++written;
    }
    if (!state.pipeline_active) db_log_finish("replace", "stockpile_slots", written, "", start);
    return {true, {}};
}

// Loads both tables into stockpiles_by_id without emptying it first; a caller that wants a clean
// reload clears the map beforehand, as load_persistent_server_state does on a reset.
DbResult db_read_stockpiles(DbState& state) {
    std::string error;
    f64 start = db_log_begin("read", "stockpiles", READ_STOCKPILES_SQL, "");
    PGresult* result = run_read(state, READ_STOCKPILES_SQL, "stockpiles", error);
    if (!result) return {false, std::move(error)};
    static constexpr const char* STOCKPILE_COLUMNS[8] = {"id",    "owner_id", "start_x", "start_y",
                                                         "end_x", "end_y",    "current", "capacity"};
    int stockpile_column[8];
    find_columns(result, STOCKPILE_COLUMNS, stockpile_column);
    std::vector<stockpile_id> read = read_stockpile_rows(result, stockpile_column);
    // Counts the rows received, refused ones included, and has to be read before PQclear frees the
    // result.
    int stockpile_rows = PQntuples(result);
    PQclear(result);
    db_log_finish("read", "stockpiles", stockpile_rows, "", start);

    start = db_log_begin("read", "stockpile_slots", READ_STOCKPILE_SLOTS_SQL, "");
    result = run_read(state, READ_STOCKPILE_SLOTS_SQL, "stockpile_slots", error);
    // The stockpiles registered above stay in the map with empty grids, so after a false result
    // the map must not be taken as loaded.
    if (!result) return {false, std::move(error)};
    static constexpr const char* SLOT_COLUMNS[5] = {"stockpile_id", "x", "y", "item_id", "state"};
    int slot_column[5];
    find_columns(result, SLOT_COLUMNS, slot_column);
    {
        // The slot storages are the item pools' to guard.
        std::lock_guard lock(item_pools_mutex);
        place_slot_rows(result, slot_column);
    }
    int slot_rows = PQntuples(result);
    PQclear(result);
    db_log_finish("read", "stockpile_slots", slot_rows, "", start);

    // The stored counts may disagree with the slots: the slots hold, and the row is corrected.
    for (stockpile_id id : read) {
        auto found = stockpiles_by_id.find(id);
        if (found == stockpiles_by_id.end()) continue;
        Stockpile& stockpile = found->second;
        // Runs after every slot is placed; done earlier, it would count empty grids and the upsert
        // would store those counts.
        stockpile_recount_slots(&stockpile);
        // Capacity is likewise taken from the grid and not from the row. The upsert that follows
        // is best effort: if it fails, the load still succeeds with the corrected values in
        // memory.
        stockpile.capacity = stockpile_slot_count(&stockpile);
        (void)db_upsert_stockpile(state, stockpile);
    }
    return {true, {}};
}
