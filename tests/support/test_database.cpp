/*
 * Gives each TestDatabase object its own database on the server named by the environment. Creating
 * and dropping go through the "postgres" database, as a database cannot be dropped over a
 * connection to itself; exec() and query_value() use the new one. Each statement opens and closes
 * its own connection, so session settings and open transactions do not carry over.
 */
#include "tests/support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace test_support {

static std::string server_keywords() {
    const char* base = std::getenv("BRIMLETS_TEST_DATABASE_URL");
    return base ? base : "";
}

std::string TestDatabase::url_for(const std::string& dbname) {
    return server_keywords() + " dbname=" + dbname;
}

// Returns the error text, empty on success. The value is left untouched on an error or an empty
// result.
static std::string run(const std::string& url, const std::string& sql, std::string* value) {
    PGconn* conn = PQconnectdb(url.c_str());
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    std::string error;
    if (PQstatus(conn) != CONNECTION_OK) {
        error = PQerrorMessage(conn);
    } else {
        PGresult* res = PQexec(conn, sql.c_str());
        ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error = PQresultErrorMessage(res);
        } else if (value && PQntuples(res) > 0 && PQnfields(res) > 0) {
            *value = PQgetvalue(res, 0, 0);
        }
        PQclear(res);
    }
    // libpq requires this even after a failed connection, to free the object.
    PQfinish(conn);
    return error;
}

TestDatabase::TestDatabase() {
    if (server_keywords().empty()) {
        error_ = "BRIMLETS_TEST_DATABASE_URL is not set; run the tests through scripts/test";
        return;
    }
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter the objects within one
    // program.
    name_ = "brimlets_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    std::string admin = url_for("postgres");
    run(admin, "DROP DATABASE IF EXISTS " + name_, nullptr);
    error_ = run(admin, "CREATE DATABASE " + name_ + " TEMPLATE template0", nullptr);
    // url_ is set only after the database exists; ok() and the destructor rely on that.
    if (error_.empty()) url_ = url_for(name_);
}

TestDatabase::~TestDatabase() {
    if (url_.empty()) return;
    // FORCE ends sessions still connected, which would otherwise make the drop fail.
    run(url_for("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", nullptr);
}

std::string TestDatabase::exec(const std::string& sql) const { return run(url_, sql, nullptr); }

std::string TestDatabase::query_value(const std::string& sql) const {
    std::string value;
    run(url_, sql, &value);
    return value;
}

}  // namespace test_support
