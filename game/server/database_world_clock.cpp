// The world clock row: table world_clock, row 1, the elapsed game seconds.
#include <charconv>

#include "definitions.h"
#include "engine/format.h"
#include "game/server/database_world_clock.h"
#include "game/server/database_pipeline.h"

// The id is the literal 1, so the first write inserts the row and each later one lands on the
// conflict and overwrites it. The text must stay a constant, because a pipelined send keeps it
// until its batch is settled.
static constexpr const char* UPSERT_WORLD_CLOCK_SQL =
    "INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET "
    "elapsed_game_seconds = EXCLUDED.elapsed_game_seconds";
static constexpr const char* READ_WORLD_CLOCK_SQL = "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1";

// What ok means depends on the mode: in the pipeline the statement was only queued and its result
// is matched later, while on a synchronous connection the server has already accepted the write.
DbResult db_upsert_world_clock(DbState& state, f64 elapsed_game_seconds) {
    DbParams params;
    params.add_float8(elapsed_game_seconds);
    std::string params_text = format("elapsed=%", std::string_view(params.values[0]));
    f64 start = db_log_begin("upsert", "world_clock", UPSERT_WORLD_CLOCK_SQL, params_text);
    if (state.pipeline_active) {
        // Not deferred: the clock joins the current frame batch at once.
        if (db_async_send_params(state, "upsert", "world_clock", 1, UPSERT_WORLD_CLOCK_SQL, params.count,
                                 params.types, params.values, params.lengths, params.formats, DB_FORMAT_TEXT,
                                 PGRES_COMMAND_OK))
            return {true, {}};
        return {false, "upsert.world_clock.async_send failed"};
    }
    PGresult* result = PQexecParams(state.connection, UPSERT_WORLD_CLOCK_SQL, params.count, params.types,
                                    params.values, params.lengths, params.formats, DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_COMMAND_OK, "upsert", "world_clock");
    // The check comes first because it reads the result; the result can be null, so only a real
    // one is cleared.
    if (result) PQclear(result);
    if (!check.ok) return {false, std::move(check.error)};
    db_log_finish("upsert", "world_clock", -1, "", start);
    return {true, {}};
}

// Runs a blocking query, which libpq refuses in pipeline mode, so call it before the pipeline
// starts or inside a barrier. Each early return leaves ok false and the elapsed time at 0.
DbWorldClockRead db_read_world_clock(DbState& state) {
    DbWorldClockRead read;
    f64 start = db_log_begin("read", "world_clock", READ_WORLD_CLOCK_SQL, "");
    PGresult* result =
        PQexecParams(state.connection, READ_WORLD_CLOCK_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT);
    DbResultCheck check = db_result_ok(result, PGRES_TUPLES_OK, "read", "world_clock");
    if (!check.ok) {
        if (result) PQclear(result);
        read.error = std::move(check.error);
        return read;
    }
    int rows = PQntuples(result);
    // A missing row is an error and not a clock at zero, so the caller can tell a fresh start from
    // a lost row.
    if (rows != 1) {
        PQclear(result);
        read.error = format("read.world_clock expected 1 row, got %", rows);
        log_error(TOPIC_DATABASE, "%", read.error);
        return read;
    }
    int column = PQfnumber(result, "elapsed_game_seconds");
    std::string_view text = column < 0 ? std::string_view{} : db_text_value(result, 0, column);
    f64 value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12.5" passes, while "12.5x" yields 12.5 but stops one
    // character early and is refused. An absent column gives an empty text, which fails here too.
    bool parsed = !text.empty() && error == std::errc() && end == text.data() + text.size();
    PQclear(result);
    if (!parsed) {
        read.error = format("read.world_clock could not parse elapsed_game_seconds '%'", text);
        log_error(TOPIC_DATABASE, "%", read.error);
        return read;
    }
    db_log_finish("read", "world_clock", 1, "", start);
    read.ok = true;
    read.elapsed_game_seconds = value;
    return read;
}
