// A PostgreSQL cluster of one test's own, for tests that stop and start the database server
// (the shared cluster of scripts/test serves every other test and must keep running). Built
// with the helpers of scripts/pg.sh in a temporary directory, on a Unix socket there; stopped
// and removed with the object.
#pragma once

#include <string>

namespace test_support {

class PrivateCluster {
public:
    PrivateCluster();
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The connection keywords of the cluster's "postgres" database.
    std::string url() const;

    // Stops the server without a checkpoint or a goodbye to its clients (pg_ctl -m immediate).
    [[nodiscard]] bool stop_immediate();
    [[nodiscard]] bool start();

private:
    [[nodiscard]] bool run(const std::string& commands);

    std::string directory_;
    std::string error_;
};

}  // namespace test_support
