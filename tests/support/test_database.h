// A fresh database per test program on the throwaway PostgreSQL that scripts/test starts.
// BRIMLETS_TEST_DATABASE_URL holds the server's connection keywords without a dbname
// ("host=/tmp/... port=5432 user=postgres"); each TestDatabase creates a database of its own
// and drops it when it ends.
#pragma once

#include <string>

namespace test_support {

class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Empty and an error text when the test server is unreachable.
    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }
    bool ok() const { return !url_.empty(); }

    // Runs one statement on the database; empty on success, else the error text.
    std::string exec(const std::string& sql) const;
    // The first column of the first row, or empty.
    std::string query_value(const std::string& sql) const;

    // The server keywords with a dbname, for connecting to another database of the cluster.
    static std::string url_for(const std::string& dbname);

private:
    std::string name_;
    std::string url_;
    std::string error_;
};

}  // namespace test_support
