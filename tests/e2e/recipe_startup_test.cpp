// The recipe file at start-up, from the outside: the server's first start writes the default
// file; a later start reads an edited file, says what it rejects and leaves the file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using test_support::lines_containing;
using test_support::run_until_heartbeat;
using test_support::ServerProcess;

namespace {

TEST(RecipeStartup, TheFirstStartWritesTheDefaultsAndALaterOneReadsTheEditedFile) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess first;
    ASSERT_TRUE(run_until_heartbeat(first, db.url()));
    // "ecipe" matches "Recipe" as well as "recipe". Comparing the whole vector means this warning
    // is the one line about recipes.
    EXPECT_EQ(lines_containing(first, "ecipe"),
              std::vector<std::string>{"[Warning] [Content] Missing recipe file data/recipes.json, writing defaults."});
    std::string written = test_support::read_file(first.working_directory() + "/data/recipes.json");
    // rfind from position 0 tests for a prefix, so the tabs, the key order and the first recipe
    // are fixed.
    EXPECT_EQ(written.rfind("{\n\t\"recipes\": [\n\t\t{\n\t\t\t\"primary_output\": \"ItemBed\",", 0), 0u) << written;
    EXPECT_NE(written.find("\"primary_output\": \"Axe\""), std::string::npos);

    ServerProcess second;
    // The second server has its own working directory, still without data, so the folder is made
    // before the file can be placed.
    ASSERT_EQ(::mkdir((second.working_directory() + "/data").c_str(), 0777), 0);
    // Two rows for the same output. The first names "log", which is no item type; the second is
    // valid and must draw no warning.
    const std::string edited =
        R"({"recipes": [{"primary_output": "Pickaxe", "workshop_type": "WOODWORK",
                         "inputs": [{"item": "log", "amount": 2}], "outputs": [{"item": "Pickaxe", "amount": 1}]},
                        {"primary_output": "Pickaxe", "workshop_type": "WOODWORK",
                         "inputs": [{"item": "IronOreItem", "amount": 2}], "outputs": [{"item": "Pickaxe", "amount": 1}]}]})";
    std::string path = second.working_directory() + "/data/recipes.json";
    ASSERT_TRUE(test_support::write_file(path, edited));
    ASSERT_TRUE(run_until_heartbeat(second, db.url()));
    EXPECT_EQ(lines_containing(second, "ecipe"),
              std::vector<std::string>{"[Warning] [Content] Recipe row references unknown item type \"log\"."});
    // Equal to the byte: the rejected row is still in the file and no defaults were written over
    // it.
    EXPECT_EQ(test_support::read_file(path), edited);
}

}  // namespace
