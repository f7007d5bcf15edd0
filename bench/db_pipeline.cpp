// Block-like upserts written one synchronous statement at a time against the same number
// written through the frame pipeline in batches the size of a busy frame, on the local
// PostgreSQL over its Unix socket.
//
// The server keywords (without a dbname) come from --database-url=<keywords> or from
// BRIMLETS_TEST_DATABASE_URL, as scripts/test sets it; the program creates a database of its
// own, migrates it and drops it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/server/database.h"
#include "game/server/database_pipeline.h"
#include "game/server/migrations.h"

namespace {

constexpr s64 kRows = 100000;
// A busy frame: every block of a few chunks changed in one pass.
constexpr s64 kFrameStatements = 1000;

constexpr const char* UPSERT_BLOCK_SQL =
    "INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
    "generated, deleted, generator_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON "
    "CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, y = "
    "EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, build_progress = EXCLUDED.build_progress, "
    "needed_materials = EXCLUDED.needed_materials, data = EXCLUDED.data, generated = EXCLUDED.generated, deleted = "
    "EXCLUDED.deleted, generator_version = EXCLUDED.generator_version";

std::string server_keywords;
std::string database_name;
std::string database_url;
f64 sync_rows_per_second = 0;
f64 pipeline_rows_per_second = 0;

std::string run_admin(const std::string& sql) {
    PGconn* connection = PQconnectdb((server_keywords + " dbname=postgres").c_str());
    std::string error;
    if (PQstatus(connection) != CONNECTION_OK) {
        error = PQerrorMessage(connection);
    } else {
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK) error = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(connection);
    return error;
}

// The thirteen parameters of one block row, encoded as the block writer encodes them.
void fill_block_params(DbParams& params, s64 id) {
    params.add_int8(id);
    params.add_int8(1);
    params.add_int8(1);
    params.add_int8(id % 1024);
    params.add_int8(id / 1024);
    params.add_int8(100);
    params.add_int8(0);
    params.add_float4(0.5f);
    params.add_text("[{\"material\":\"Wood\",\"amount\":4}]");
    params.add_text("{}");
    params.add_bool(false);
    params.add_bool(false);
    params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
}

bool open_state(DbState& state) {
    if (!db_connect(state, database_url.c_str()).ok) return false;
    return true;
}

void BM_SynchronousUpserts(benchmark::State& bench) {
    DbState state;
    if (!open_state(state)) {
        bench.SkipWithError("no database connection");
        return;
    }
    s64 first_id = 1;
    for (auto _ : bench) {
        auto start = std::chrono::steady_clock::now();
        for (s64 i = 0; i < kRows; ++i) {
            DbParams params;
            fill_block_params(params, first_id + i);
            DbResult result =
                db_send_or_exec_params(state, UPSERT_BLOCK_SQL, params, "upsert", "blocks", u64(first_id + i));
            if (!result.ok) {
                bench.SkipWithError(result.error.c_str());
                break;
            }
        }
        f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
        sync_rows_per_second = f64(kRows) / seconds;
        first_id += kRows;
    }
    bench.counters["rows_per_second"] = benchmark::Counter(f64(kRows), benchmark::Counter::kIsIterationInvariantRate);
    db_disconnect(state);
}

void BM_PipelinedUpserts(benchmark::State& bench) {
    DbState state;
    if (!open_state(state) || !db_async_start(state)) {
        bench.SkipWithError("no pipelined database connection");
        return;
    }
    // Ids above the synchronous run's, so that both insert fresh rows.
    s64 first_id = 1000 * kRows + 1;
    for (auto _ : bench) {
        u64 committed_before = state.next_batch_id;
        auto start = std::chrono::steady_clock::now();
        for (s64 i = 0; i < kRows; ++i) {
            DbParams params;
            fill_block_params(params, first_id + i);
            if (!db_async_send_params(state, "upsert", "blocks", u64(first_id + i), UPSERT_BLOCK_SQL, params.count,
                                      params.types, params.values, params.lengths, params.formats, DB_FORMAT_TEXT,
                                      PGRES_COMMAND_OK)) {
                bench.SkipWithError("send failed");
                break;
            }
            // End of a frame: the flush's sync, then the pump that the next frame starts with.
            if ((i + 1) % kFrameStatements == 0) {
                (void)db_async_sync_frame(state);
                db_async_pump(state);
            }
        }
        if (!db_async_drain(state, 120.0)) bench.SkipWithError("drain failed");
        f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start).count();
        pipeline_rows_per_second = f64(kRows) / seconds;
        bench.counters["batches"] = f64(state.next_batch_id - committed_before);
        first_id += kRows;
    }
    bench.counters["rows_per_second"] = benchmark::Counter(f64(kRows), benchmark::Counter::kIsIterationInvariantRate);
    db_disconnect(state);
}

BENCHMARK(BM_SynchronousUpserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelinedUpserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        constexpr const char* flag = "--database-url=";
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            server_keywords = argv[i] + std::strlen(flag);
        else
            args.push_back(argv[i]);
    }
    if (server_keywords.empty())
        if (const char* env = std::getenv("BRIMLETS_TEST_DATABASE_URL")) server_keywords = env;
    if (server_keywords.empty()) {
        std::fprintf(stderr, "bench_db_pipeline: pass --database-url=<libpq keywords> or set BRIMLETS_TEST_DATABASE_URL\n");
        return 2;
    }

    database_name = "brimlets_bench_" + std::to_string(::getpid());
    std::string error = run_admin("CREATE DATABASE " + database_name + " TEMPLATE template0");
    if (!error.empty()) {
        std::fprintf(stderr, "bench_db_pipeline: could not create the database: %s", error.c_str());
        return 1;
    }
    database_url = server_keywords + " dbname=" + database_name;
    {
        DbState state;
        bool ready = db_connect(state, database_url.c_str()).ok && run_migrations(state).ok;
        if (ready) {
            PGresult* result = PQexec(state.connection, "INSERT INTO block_types (id, name) VALUES (1, 'Wall')");
            ready = PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        db_disconnect(state);
        if (!ready) {
            run_admin("DROP DATABASE IF EXISTS " + database_name + " WITH (FORCE)");
            std::fprintf(stderr, "bench_db_pipeline: could not prepare the schema\n");
            return 1;
        }
    }

    int bench_argc = int(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (sync_rows_per_second > 0 && pipeline_rows_per_second > 0)
        std::printf("rows=%lld frame_statements=%lld synchronous=%.0f rows/s pipelined=%.0f rows/s ratio=%.1fx\n",
                    static_cast<long long>(kRows), static_cast<long long>(kFrameStatements), sync_rows_per_second,
                    pipeline_rows_per_second, pipeline_rows_per_second / sync_rows_per_second);
    run_admin("DROP DATABASE IF EXISTS " + database_name + " WITH (FORCE)");
    return 0;
}
