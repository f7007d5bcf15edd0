/*
 * Builds a throwaway PostgreSQL cluster by composing shell commands that source scripts/pg.sh and
 * handing them to bash through run(). The constructor makes the directory, then the cluster, then
 * starts the server; the first step that fails leaves its text in error_ and ends the sequence.
 */
#include "tests/support/private_cluster.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace test_support {

PrivateCluster::PrivateCluster() {
    char pattern[] = "/tmp/brimlets-pg-private-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (!dir) {
        error_ = "mkdtemp failed";
        return;
    }
    directory_ = dir;
    // The server's owner must reach the data and socket directories inside.
    ::chmod(dir, 0755);
    if (!run("pg_create_cluster '" + directory_ + "/data'")) {
        error_ = "pg_create_cluster failed in " + directory_;
        return;
    }
    if (!start()) error_ = "pg_start failed in " + directory_;
}

PrivateCluster::~PrivateCluster() {
    // An empty directory_ means mkdtemp failed, so there is nothing to stop or remove.
    if (directory_.empty()) return;
    (void)run("pg_stop '" + directory_ + "/data'");
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

std::string PrivateCluster::url() const {
    return "host=" + directory_ + "/socket port=5432 user=postgres dbname=postgres";
}

bool PrivateCluster::stop_immediate() {
    return run("pg_as_owner \"$(pg_bindir)\"/pg_ctl -D '" + directory_ + "/data' -m immediate -w stop >/dev/null");
}

bool PrivateCluster::start() { return run("pg_start '" + directory_ + "/data' '" + directory_ + "/socket'"); }

bool PrivateCluster::run(const std::string& commands) {
    std::string script = ". '" BRIMLETS_SOURCE_DIR "/scripts/pg.sh' && " + commands;
    // The script goes to bash as one argument, quoted for the shell of std::system.
    std::string quoted;
    for (char c : script) {
        // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
        // escaped quote and reopens it: a'b becomes a'\''b.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    int status = std::system(("bash -c '" + quoted + "'").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
