// A hostile file system under the data files, through the real server: whatever stands in the
// place of a class default object or the recipe file (an endless device, a FIFO, an oversize
// file, a directory, a file that fails to read, an edit beside an earlier invalid copy), start-up
// completes in bounded memory, says which file and why, keeps what was there under a free
// `.invalid` name and writes the defaults, and SIGTERM still stops the server at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"
#include "tests/support/test_database.h"

namespace fs = std::filesystem;
using test_support::lines_containing;
using test_support::ServerProcess;

namespace {

constexpr long kResidentLimitKb = 200 * 1024;

// The resident memory of a process in kB; 0 once it is gone.
long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct FaultCase {
    const char* name;
    const char* file;  // relative to the working directory
    std::function<void(const std::string& path)> arrange;
    std::string error;  // the start of the error line that names the file
    std::string kept;   // the name the file is kept under
    std::function<void(const std::string& kept_path)> check_kept;
    bool needs_a_user = false;  // permissions do not stop root from reading
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

void write(const std::string& path, const std::string& text) { ASSERT_TRUE(test_support::write_file(path, text)); }

std::string read(const std::string& path) { return test_support::read_file(path); }

const std::string kFirstEdit = "{\"state\": \"first edit\"}";
const std::string kSecondEdit = "{\"speed\": \"second edit\"";

std::vector<FaultCase> fault_cases() {
    auto link_to = [](std::string target) {
        return [target](const std::string& path) { fs::create_symlink(target, path); };
    };
    auto is_link_to = [](std::string target) {
        return [target](const std::string& kept) {
            EXPECT_TRUE(fs::is_symlink(kept));
            EXPECT_EQ(fs::read_symlink(kept), target);
        };
    };
    // The state after an earlier invalid edit was kept: a copy under .invalid, a new edit in place.
    auto beside_an_earlier_copy = [](const std::string& path) {
        write(path + ".invalid", kFirstEdit);
        write(path, kSecondEdit);
    };
    auto both_copies_kept = [](const std::string& kept) {
        EXPECT_EQ(read(kept), kSecondEdit);
        EXPECT_EQ(read(kept.substr(0, kept.size() - 2)), kFirstEdit);  // `<file>.invalid`
    };
    const std::string not_regular = "Could not read %: not a regular file";
    const std::string io_error = "Could not read %: Input/output error (errno 5)";
    return {
        {"CdoLinkToDevZero", "data/CDO/Cow.cdo", link_to("/dev/zero"), not_regular, ".invalid",
         is_link_to("/dev/zero")},
        {"CdoFifo", "data/CDO/Cow.cdo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
         not_regular, ".invalid",
         [](const std::string& kept) { EXPECT_EQ(fs::symlink_status(kept).type(), fs::file_type::fifo); }},
        {"CdoTwentyMebibytes", "data/CDO/Cow.cdo",
         [](const std::string& path) {
             write(path, "{}");
             fs::resize_file(path, 20u << 20);
         },
         "Could not read %: larger than 16777216 bytes", ".invalid",
         [](const std::string& kept) { EXPECT_EQ(fs::file_size(kept), 20u << 20); }},
        {"CdoDirectory", "data/CDO/Cow.cdo",
         [](const std::string& path) {
             fs::create_directory(path);
             write(path + "/notes", "the operator's");
         },
         not_regular, ".invalid", [](const std::string& kept) { EXPECT_EQ(read(kept + "/notes"), "the operator's"); }},
        {"CdoSecondInvalidEdit", "data/CDO/Cow.cdo", beside_an_earlier_copy, "Could not parse", ".invalid.1",
         both_copies_kept},
        // A regular file whose read fails: the process's own memory at address 0.
        {"CdoReadError", "data/CDO/Cow.cdo", link_to("/proc/self/mem"), io_error, ".invalid",
         is_link_to("/proc/self/mem")},
        {"CdoNoPermission", "data/CDO/Cow.cdo",
         [](const std::string& path) {
             write(path, kFirstEdit);
             ASSERT_EQ(::chmod(path.c_str(), 0), 0);
         },
         "Could not open %: Permission denied (errno 13)", ".invalid", [](const std::string&) {}, true},
        {"RecipesLinkToDevZero", "data/recipes.json", link_to("/dev/zero"), not_regular, ".invalid",
         is_link_to("/dev/zero")},
        {"RecipesFifo", "data/recipes.json",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, not_regular, ".invalid",
         [](const std::string& kept) { EXPECT_EQ(fs::symlink_status(kept).type(), fs::file_type::fifo); }},
        {"RecipesReadError", "data/recipes.json", link_to("/proc/self/mem"), io_error, ".invalid",
         is_link_to("/proc/self/mem")},
        {"RecipesSecondInvalidEdit", "data/recipes.json", beside_an_earlier_copy, "Could not parse", ".invalid.1",
         both_copies_kept},
    };
}

std::string with_path(std::string text, const std::string& path) {
    size_t at = text.find('%');
    return at == std::string::npos ? text : text.replace(at, 1, path);
}

class DataFileFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DataFileFaults, StartUpCompletesAndTheFileIsNamedAndKept) {
    const FaultCase& c = GetParam();
    if (c.needs_a_user && ::geteuid() == 0) GTEST_SKIP() << "root reads a file without permissions";
    test_support::TestDatabase db;
    ASSERT_TRUE(db.ok()) << db.error();

    ServerProcess server;
    const std::string& wd = server.working_directory();
    ASSERT_TRUE(fs::create_directories(wd + "/data/CDO"));
    const std::string path = wd + "/" + c.file;
    c.arrange(path);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(server.start({.args = {"--port", std::to_string(test_support::free_udp_port())},
                              .env = {{"BRIMLETS_DATABASE_URL", db.url()}},
                              .make_logs_directory = true}));
    // Polled in small steps, so that a server whose memory runs away is stopped early.
    long peak_kb = 0;
    bool heartbeat = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heartbeat && peak_kb <= kResidentLimitKb && std::chrono::steady_clock::now() < until) {
        heartbeat = server.wait_for_line("heartbeat frame=", std::chrono::milliseconds(10));
        peak_kb = std::max(peak_kb, resident_kb(server.pid()));
    }
    EXPECT_LE(peak_kb, kResidentLimitKb);
    ASSERT_TRUE(heartbeat) << server.stdout_text() << server.stderr_text();

    auto signalled = std::chrono::steady_clock::now();
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(1)), 0) << server.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(1));

    // The reason and what became of the file, each naming it. Errors and warnings reach the
    // test on two streams, so only the order within each is fixed.
    const std::string file = c.file;
    bool cdo = file.starts_with("data/CDO/");
    std::vector<std::string> errors, warnings;
    for (const std::string& line : lines_containing(server, file))
        (line.starts_with("[Error]") ? errors : warnings).push_back(line);
    ASSERT_EQ(errors.size(), 1u) << server.stdout_text() << server.stderr_text();
    std::string error = "[Error] [Content] " + with_path(c.error, file);
    EXPECT_EQ(errors[0].rfind(error, 0), 0u) << errors[0];
    std::string kept = file + c.kept;
    if (cdo)
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "[Warning] [Content] Invalid CDO " + file + ", regenerating from initializer defaults.",
                                "[Warning] [Content] Kept the invalid CDO as " + kept + "."}));
    else
        EXPECT_EQ(warnings, (std::vector<std::string>{
                                "[Warning] [Content] Invalid recipe file " + file + ", using defaults.",
                                "[Warning] [Content] Kept the invalid recipe file as " + kept + "."}));

    // The session log file holds the reason as well.
    std::vector<std::string> logs = test_support::list_directory(wd + "/logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(read(wd + "/logs/" + logs[0]).find(with_path(c.error, c.file)), std::string::npos);

    // What stood there is kept as it was; the defaults, as the repository holds them, replace it.
    c.check_kept(wd + "/" + kept);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read(path), read(std::string(BRIMLETS_SOURCE_DIR) + "/" + c.file));
}

INSTANTIATE_TEST_SUITE_P(Files, DataFileFaults, ::testing::ValuesIn(fault_cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
