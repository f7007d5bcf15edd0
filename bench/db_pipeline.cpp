// Block-like upserts written one synchronous statement at a time against the same number
// written through the frame pipeline in batches the size of a busy frame, unprepared and as
// prepared statements, and a COPY of the same rows into the same table: the bound that no
// statement form reaches. On the local PostgreSQL over its Unix socket; each run reports rows
// per second and the client's own CPU time per row (the server's is not in it).
//
// The server keywords (without a dbname) come from --database-url=<keywords> or from
// BRIMLETS_TEST_DATABASE_URL, as scripts/test sets it; the program creates a database of its
// own, migrates it and drops it at the end.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_database.h"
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

std::string database_url;

// One run's figures.
struct RunFigures {
    f64 rows_per_second = 0;
    f64 client_cpu_us_per_row = 0;
};
RunFigures sync_run, unprepared_run, prepared_run, copy_run;

// The process's user and system CPU seconds: the client side only, the server runs apart.
f64 client_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return f64(t.tv_sec) + f64(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall clock and client CPU around one run.
class RunClock {
public:
    RunClock() : start_(std::chrono::steady_clock::now()), cpu_start_(client_cpu_seconds()) {}
    RunFigures stop(benchmark::State& bench, s64 rows) const {
        f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - start_).count();
        RunFigures figures{f64(rows) / seconds, (client_cpu_seconds() - cpu_start_) * 1e6 / f64(rows)};
        bench.counters["client_cpu_us_per_row"] = figures.client_cpu_us_per_row;
        return figures;
    }

private:
    std::chrono::steady_clock::time_point start_;
    f64 cpu_start_;
};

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
        RunClock clock;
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
        sync_run = clock.stop(bench, kRows);
        first_id += kRows;
    }
    bench.counters["rows_per_second"] = benchmark::Counter(f64(kRows), benchmark::Counter::kIsIterationInvariantRate);
    db_disconnect(state);
}

// The frame pipeline with each statement text prepared once (the server's form) or every
// statement parsed and planned anew.
void pipelined_upserts(benchmark::State& bench, bool prepared, s64 first_id, RunFigures& figures) {
    DbState state;
    if (!open_state(state)) {
        bench.SkipWithError("no pipelined database connection");
        return;
    }
    state.prepare_statements = prepared;
    if (!db_async_start(state)) {
        bench.SkipWithError("no pipelined database connection");
        return;
    }
    for (auto _ : bench) {
        u64 committed_before = state.next_batch_id;
        RunClock clock;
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
        figures = clock.stop(bench, kRows);
        bench.counters["batches"] = f64(state.next_batch_id - committed_before);
        first_id += kRows;
    }
    bench.counters["rows_per_second"] = benchmark::Counter(f64(kRows), benchmark::Counter::kIsIterationInvariantRate);
    db_disconnect(state);
}

// Ids above the synchronous run's and each other's, so that every run inserts fresh rows.
void BM_PipelinedUpserts(benchmark::State& bench) { pipelined_upserts(bench, false, 1000 * kRows + 1, unprepared_run); }
void BM_PipelinedPreparedUpserts(benchmark::State& bench) {
    pipelined_upserts(bench, true, 2000 * kRows + 1, prepared_run);
}

// The same rows as COPY text lines, one PQputCopyData each.
void BM_CopyBlocks(benchmark::State& bench) {
    DbState state;
    if (!open_state(state)) {
        bench.SkipWithError("no database connection");
        return;
    }
    s64 first_id = 3000 * kRows + 1;
    for (auto _ : bench) {
        RunClock clock;
        PGresult* started = PQexec(state.connection,
                                   "COPY blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                                   "needed_materials, data, generated, deleted, generator_version) FROM STDIN");
        bool ok = PQresultStatus(started) == PGRES_COPY_IN;
        PQclear(started);
        char line[256];
        for (s64 i = 0; ok && i < kRows; ++i) {
            s64 id = first_id + i;
            int length = std::snprintf(line, sizeof line,
                                       "%lld\t1\t1\t%lld\t%lld\t100\t0\t0.5\t[{\"material\":\"Wood\",\"amount\":4}]"
                                       "\t{}\tf\tf\t\\N\n",
                                       static_cast<long long>(id), static_cast<long long>(id % 1024),
                                       static_cast<long long>(id / 1024));
            ok = PQputCopyData(state.connection, line, length) == 1;
        }
        ok = ok && PQputCopyEnd(state.connection, nullptr) == 1;
        PGresult* finished = PQgetResult(state.connection);
        ok = ok && PQresultStatus(finished) == PGRES_COMMAND_OK;
        if (!ok) bench.SkipWithError(PQerrorMessage(state.connection));
        PQclear(finished);
        while (PGresult* rest = PQgetResult(state.connection)) PQclear(rest);
        copy_run = clock.stop(bench, kRows);
        first_id += kRows;
    }
    bench.counters["rows_per_second"] = benchmark::Counter(f64(kRows), benchmark::Counter::kIsIterationInvariantRate);
    db_disconnect(state);
}

BENCHMARK(BM_SynchronousUpserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelinedUpserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipelinedPreparedUpserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyBlocks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    bench_database::Databases databases("bench_db_pipeline", argc, argv, args);
    if (!databases.ok()) return 2;
    database_url = databases.create("pipeline");
    if (database_url.empty()) return 1;
    if (!bench_database::run_sql(database_url, "INSERT INTO block_types (id, name) VALUES (1, 'Wall')").empty()) {
        std::fprintf(stderr, "bench_db_pipeline: could not prepare the schema\n");
        return 1;
    }

    int bench_argc = int(args.size());
    benchmark::Initialize(&bench_argc, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (sync_run.rows_per_second > 0 && unprepared_run.rows_per_second > 0)
        std::printf("rows=%lld frame_statements=%lld synchronous=%.0f rows/s pipelined=%.0f rows/s ratio=%.1fx\n",
                    static_cast<long long>(kRows), static_cast<long long>(kFrameStatements), sync_run.rows_per_second,
                    unprepared_run.rows_per_second, unprepared_run.rows_per_second / sync_run.rows_per_second);
    auto line = [](const char* name, const RunFigures& run) {
        if (run.rows_per_second > 0)
            std::printf("%-22s %8.0f rows/s  client cpu %.2f us/row\n", name, run.rows_per_second,
                        run.client_cpu_us_per_row);
    };
    line("synchronous", sync_run);
    line("pipelined unprepared", unprepared_run);
    line("pipelined prepared", prepared_run);
    line("copy", copy_run);
    if (unprepared_run.rows_per_second > 0 && prepared_run.rows_per_second > 0)
        std::printf("prepared/unprepared=%.2fx copy/prepared=%.2fx\n",
                    prepared_run.rows_per_second / unprepared_run.rows_per_second,
                    copy_run.rows_per_second / prepared_run.rows_per_second);
    return 0;
}
