// Class default object files from the outside: a first start writes the 37 files of the
// start-up families in registry order, a second start reads them back without a word.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using test_support::lines_containing;
using test_support::run_until_heartbeat;
using test_support::ServerProcess;

namespace {

// The position counts: the log of a first start is compared with this order. A new class needs its
// place here and a new total in the last test, which expects 37.
const char* kRegistryOrder[] = {
    "Bed",         "Bush",        "Door",          "Exchange",          "Tree",
    "Wall",        "Wheat",       "Workshop",      "IronOre",           "Berry",
    "Gold",        "ItemBed",     "ItemWheat",     "Log",               "Axe",
    "IronOreItem", "Pickaxe",     "RawMeat",       "Cow",               "Brimlet",
    "Pig",         "AskOrder",    "BidOrder",      "BuildTask",         "BuildsiteHaulTask",
    "CraftHaulTask", "CraftTask", "ExchangeDepositTask", "ExchangeWithdrawTask", "GatherTask",
    "HuntTask",    "ReapTask",    "SowTask",       "StockpileHaulTask", "WalkTask",
    "WoodCutTask", "MineOreTask",
};

TEST(ServerCdo, FirstStartWritesTheStartUpFilesAndTheSecondReadsThem) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess first;
    // Only data is made by hand; the server adds the CDO folder itself. Without data it writes
    // nothing, as the last test shows.
    ASSERT_EQ(::mkdir((first.working_directory() + "/data").c_str(), 0777), 0);
    ASSERT_TRUE(run_until_heartbeat(first, db.url()));

    std::vector<std::string> expected_lines, expected_files;
    // One name gives two expectations: "Axe" stands for the warning about data/CDO/Axe.cdo and for
    // the file Axe.cdo.
    for (const char* name : kRegistryOrder) {
        expected_lines.push_back(std::string("[Warning] [Content] Missing CDO data/CDO/") + name +
                                 ".cdo, writing initializer defaults.");
        expected_files.push_back(std::string(name) + ".cdo");
    }
    // Compared before any sorting, so order, number and the absence of other lines with "CDO" are
    // checked together.
    EXPECT_EQ(lines_containing(first, "CDO"), expected_lines);
    // The directory listing is compared by name order, not registry order, so just the file names
    // are sorted.
    std::sort(expected_files.begin(), expected_files.end());
    std::vector<std::string> files = test_support::list_directory(first.working_directory() + "/data/CDO");
    EXPECT_EQ(files, expected_files);
    // A prefix test that fixes the tab layout and the first key.
    EXPECT_EQ(test_support::read_file(first.working_directory() + "/data/CDO/Axe.cdo").rfind("{\n\t\"tool\": {\n\t\t", 0),
              0u);

    // The same files in a second working directory: read back, nothing logged, nothing rewritten.
    ServerProcess second;
    std::string cdo = second.working_directory() + "/data/CDO";
    // mkdir makes one level at a time, so data has to come before data/CDO.
    ASSERT_EQ(::mkdir((second.working_directory() + "/data").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(cdo.c_str(), 0777), 0);
    for (const std::string& file : files)
        ASSERT_TRUE(test_support::write_file(
            cdo + "/" + file, test_support::read_file(first.working_directory() + "/data/CDO/" + file)))
            << file;
    ASSERT_TRUE(run_until_heartbeat(second, db.url()));
    // A file that was not found would log its warning, so silence means the copies were found.
    EXPECT_TRUE(lines_containing(second, "CDO").empty()) << second.stdout_text();
    // The same names as before: the second start added no file and removed none.
    EXPECT_EQ(test_support::list_directory(cdo), files);
    for (const std::string& file : files)
        EXPECT_EQ(test_support::read_file(cdo + "/" + file),
                  test_support::read_file(first.working_directory() + "/data/CDO/" + file))
            << file;
}

TEST(ServerCdo, WithoutADataDirectoryEveryFileIsMissingAndNoneIsWritten) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();
    ServerProcess server;
    // Reaching the heartbeat shows that missing files that cannot be written do not stop the
    // server.
    ASSERT_TRUE(run_until_heartbeat(server, db.url()));
    EXPECT_EQ(lines_containing(server, "Missing CDO").size(), 37u);
    // Each failed write names its file and the system's reason.
    std::vector<std::string> errors = lines_containing(server, "[Error] [Content] Could not create data/CDO/");
    // One error per class, so the first failed write does not end the attempts for the others.
    EXPECT_EQ(errors.size(), 37u);
    struct stat st;
    // A result other than 0 means that the path cannot be found: the server did not create the
    // folders on its own.
    EXPECT_NE(::stat((server.working_directory() + "/data/CDO").c_str(), &st), 0);
}

}  // namespace
