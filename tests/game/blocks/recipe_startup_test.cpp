// The recipe file at start-up, from the outside: the server's first start writes the default
// file; a later start reads an edited file, says what it rejects and leaves the file alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

using namespace std::chrono_literals;
using test_support::ServerProcess;

namespace {

// Returns void because the ASSERT macros leave the function with a plain return.
void run_until_heartbeat(ServerProcess& server, const test_support::TestDatabase& db) {
    // A free port for each run keeps servers started side by side from clashing.
    std::string port = std::to_string(test_support::free_udp_port());
    ASSERT_TRUE(server.start({.args = {"--port", port}, .env = {{"BRIMLETS_DATABASE_URL", db.url()}}}));
    // The heartbeat is the sign that start-up is over, and the checks on recipe lines rely on the
    // file having been dealt with by then. On failure the server's own output is added to the
    // message.
    ASSERT_TRUE(server.wait_for_line("heartbeat frame=", 30s)) << server.stdout_text() << server.stderr_text();
    server.send_signal(SIGTERM);
    // SIGTERM must lead to an orderly exit with code 0, not to death by the signal.
    ASSERT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
}

// Leaving out the first letter catches both "Recipe row" and "recipe file", so an unexpected
// recipe message of either form fails the comparison.
std::vector<std::string> recipe_lines(ServerProcess& server) {
    std::vector<std::string> out;
    for (const std::string& line : server.lines())
        if (line.find("ecipe") != std::string::npos) out.push_back(line);
    return out;
}

TEST(RecipeStartup, TheFirstStartWritesTheDefaultsAndALaterOneReadsTheEditedFile) {
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess first;
    run_until_heartbeat(first, db);
    EXPECT_EQ(recipe_lines(first),
              std::vector<std::string>{"[Warning] [Content] Missing recipe file data/recipes.json, writing defaults."});
    std::string written = test_support::read_file(first.working_directory() + "/data/recipes.json");
    // rfind with position 0 can match at the very start only, so the result 0 means that the text
    // begins with this prefix.
    EXPECT_EQ(written.rfind("{\n\t\"recipes\": [\n\t\t{\n\t\t\t\"primary_output\": \"ItemBed\",", 0), 0u) << written;
    EXPECT_NE(written.find("\"primary_output\": \"Axe\""), std::string::npos);

    ServerProcess second;
    // The second server has a working directory of its own, without a data folder. The file must
    // be there before the start, or the server would write the defaults.
    ASSERT_EQ(::mkdir((second.working_directory() + "/data").c_str(), 0777), 0);
    // The first definition names "log" in lower case and is rejected, as item names are matched by
    // case. The second is valid and keeps the list from being empty, so no warning about a
    // fallback to the defaults follows.
    const std::string edited =
        R"({"recipes": [{"primary_output": "Pickaxe", "workshop_type": "WOODWORK",
                         "inputs": [{"item": "log", "amount": 2}], "outputs": [{"item": "Pickaxe", "amount": 1}]},
                        {"primary_output": "Pickaxe", "workshop_type": "WOODWORK",
                         "inputs": [{"item": "IronOreItem", "amount": 2}], "outputs": [{"item": "Pickaxe", "amount": 1}]}]})";
    std::string path = second.working_directory() + "/data/recipes.json";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(edited.data(), 1, edited.size(), out), edited.size());
    // Closing flushes the buffered text, so the server finds the whole file.
    std::fclose(out);
    run_until_heartbeat(second, db);
    EXPECT_EQ(recipe_lines(second),
              std::vector<std::string>{"[Warning] [Content] Recipe row references unknown item type \"log\"."});
    EXPECT_EQ(test_support::read_file(path), edited);
}

}  // namespace
