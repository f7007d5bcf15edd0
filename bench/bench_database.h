// The databases of the benchmarks that need PostgreSQL, on the server that scripts/test starts:
// its keywords (without a dbname) from --database-url=<keywords> or BRIMLETS_TEST_DATABASE_URL,
// and databases of the run's own, created and migrated here and dropped at the end.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/server/database.h"
#include "game/server/migrations.h"

namespace bench_database {

// Runs one statement on its own connection; empty, or the error text.
inline std::string run_sql(const std::string& url, const std::string& sql) {
    PGconn* connection = PQconnectdb(url.c_str());
    std::string error;
    if (PQstatus(connection) != CONNECTION_OK) {
        error = PQerrorMessage(connection);
    } else {
        PGresult* result = PQexec(connection, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(connection);
    return error;
}

class Databases {
public:
    // Takes --database-url=<keywords> out of argv (the rest, Google Benchmark's, into `rest`);
    // without it the environment's. `program` names the benchmark in its messages.
    Databases(const char* program, int argc, char** argv, std::vector<char*>& rest) : program_(program) {
        constexpr const char* flag = "--database-url=";
        for (int i = 0; i < argc; ++i) {
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
                keywords_ = argv[i] + std::strlen(flag);
            else
                rest.push_back(argv[i]);
        }
        if (keywords_.empty())
            if (const char* env = std::getenv("BRIMLETS_TEST_DATABASE_URL")) keywords_ = env;
        if (keywords_.empty())
            std::fprintf(stderr, "%s: pass --database-url=<libpq keywords> or set BRIMLETS_TEST_DATABASE_URL\n",
                         program_);
    }
    ~Databases() {
        for (const std::string& name : created_) (void)admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    }
    Databases(const Databases&) = delete;
    Databases& operator=(const Databases&) = delete;

    bool ok() const { return !keywords_.empty(); }

    // A new migrated database named after the benchmark, the process and the suffix; its URL,
    // or empty after a failure (printed). It is dropped with this object.
    std::string create(const std::string& suffix) {
        std::string name = "brimlets_bench_" + suffix + "_" + std::to_string(::getpid());
        std::string error = admin("CREATE DATABASE " + name + " TEMPLATE template0");
        if (!error.empty()) {
            std::fprintf(stderr, "%s: could not create the database: %s", program_, error.c_str());
            return {};
        }
        created_.push_back(name);
        std::string url = keywords_ + " dbname=" + name;
        DbState state;
        bool ready = db_connect(state, url.c_str()).ok && run_migrations(state).ok;
        db_disconnect(state);
        if (!ready) {
            std::fprintf(stderr, "%s: could not prepare the schema of %s\n", program_, name.c_str());
            return {};
        }
        return url;
    }

private:
    std::string admin(const std::string& sql) const { return run_sql(keywords_ + " dbname=postgres", sql); }

    const char* program_;
    std::string keywords_;
    std::vector<std::string> created_;
};

}  // namespace bench_database
