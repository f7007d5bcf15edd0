// The committed data/ directory is exactly what the server writes on a first start: every class
// default object file and the recipe file, the same names and the same bytes. Editing a record
// default, a member table or the JSON writer without regenerating data/ fails here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace {

// The regular files below `root`, as paths relative to it, sorted.
std::vector<std::string> files_below(const std::filesystem::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DataFiles, TheCommittedFilesAreWhatAFirstStartWrites) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    // Nothing but an empty data/ directory: the class default object files go into data/CDO,
    // which the server makes inside an existing data/ but never makes data/ itself for.
    test_support::ServerProcess server;
    ASSERT_EQ(::mkdir((server.working_directory() + "/data").c_str(), 0777), 0);
    ASSERT_TRUE(test_support::run_until_heartbeat(server, db.url()));

    const std::string committed_root = std::string(BRIMLETS_SOURCE_DIR) + "/data";
    const std::string written_root = server.working_directory() + "/data";
    std::vector<std::string> committed = files_below(committed_root);
    std::vector<std::string> written = files_below(written_root);
    ASSERT_FALSE(committed.empty()) << committed_root;
    // Named one by one: the lists are longer than what a failed comparison prints.
    std::vector<std::string> not_written, not_committed;
    std::set_difference(committed.begin(), committed.end(), written.begin(), written.end(),
                        std::back_inserter(not_written));
    std::set_difference(written.begin(), written.end(), committed.begin(), committed.end(),
                        std::back_inserter(not_committed));
    EXPECT_EQ(not_written, std::vector<std::string>{}) << "committed under data/ but not written";
    EXPECT_EQ(not_committed, std::vector<std::string>{}) << "written under data/ but not committed";

    for (const std::string& name : written) {
        if (!std::binary_search(committed.begin(), committed.end(), name)) continue;
        std::string want = test_support::read_file(committed_root + "/" + name);
        std::string got = test_support::read_file(written_root + "/" + name);
        if (got == want) continue;
        size_t offset = size_t(std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin());
        ADD_FAILURE() << "data/" << name << " differs from the committed file at offset " << offset
                      << " (committed " << want.size() << " bytes, written " << got.size() << ")";
    }
}

}  // namespace
