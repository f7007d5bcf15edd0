// Whole-file reads and replacing writes: what a reader finds after a write, after a failed write,
// where nothing is and where something other than a regular file is; renames that never replace.
#include "engine/file_io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_directory.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the text is in the
// file when this returns. An existing file is truncated first.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads without the functions under test, so a fault in them cannot hide itself. A file that
// cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test an empty files/ directory, reached by relative paths from the directory entered
// in SetUp. Clearing it there as well as in TearDown covers a run that was cut off before its
// cleanup.
class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::enter_program_directory("brimlets-engine");
        fs::remove_all("files");
        fs::create_directory("files");
    }
    void TearDown() override { fs::remove_all("files"); }

    static std::string contents(const std::string& path) {
        std::string text;
        EXPECT_TRUE(read_whole_file(path, text));
        return text;
    }
};

TEST_F(FileIo, AWrittenTextReadsBackWholeAndReplacesTheOldFile) {
    // The explicit length of 6 is needed because the text contains a zero byte, at which the
    // constructor would otherwise stop.
    std::string binary("a\0b\r\n\xff", 6);
    std::string large;
    for (int i = 0; large.size() < 100000; ++i) large += std::to_string(i) + ' ';  // many read buffers
    const std::string texts[] = {"", "one line\n", binary, large};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        // Overwriting in place without truncating would leave the tail of this text behind the
        // empty and the one-line cases.
        put("files/target", "an older and longer text than some of the new ones");
        FileResult written = write_whole_file("files/target", text);
        EXPECT_TRUE(written);
        EXPECT_EQ(written.failed_step, FILE_STEP::NONE);
        EXPECT_EQ(contents("files/target"), text);
        EXPECT_FALSE(file_exists("files/target.tmp"));
    }
    // A path without a file yet is created.
    EXPECT_TRUE(write_whole_file("files/new", "fresh"));
    EXPECT_EQ(contents("files/new"), "fresh");
}

TEST_F(FileIo, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // arrange sets up the obstacle just before the write; step and error are what the returned
    // FileResult must then hold.
    struct Case {
        const char* name;
        std::string path;
        std::function<void()> arrange;
        FILE_STEP step;
        int error;
    };
    // The temporary file outgrows the process's file size limit halfway through the text.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto limit_file_size = [&] {
        struct rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one back to its saved value without privileges.
        small.rlim_cur = 1000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    };
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the first case expects.
    sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    // With a limit of 1000 bytes, these 5000 cannot be written completely.
    const std::string text(5000, 'n');
    const Case cases[] = {
        {"write", "files/target", [&] { put("files/target", "old"); limit_file_size(); }, FILE_STEP::WRITE, EFBIG},
        {"replace", "files/dir",
         [&] {
             fs::create_directory("files/dir");
             put("files/dir/inside", "old");
         },
         FILE_STEP::REPLACE, EISDIR},
        {"create", "files/missing/target", [] {}, FILE_STEP::CREATE, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        FileResult result = write_whole_file(c.path, text);
        // The limit is process-wide, so it is restored before anything is checked and before the
        // next case runs.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.failed_step, c.step);
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(file_exists(file_temporary_path(c.path)));
    }
    ::signal(SIGXFSZ, previous);
    // The cases use different paths and nothing is cleared between them, so what each failed write
    // left behind can be checked together here.
    EXPECT_EQ(contents("files/target"), "old");
    EXPECT_TRUE(fs::is_directory("files/dir"));
    EXPECT_EQ(contents("files/dir/inside"), "old");
    EXPECT_FALSE(file_exists("files/missing"));
}

TEST_F(FileIo, AMissingFileReadsAsNotFound) {
    std::string text = "untouched";
    FileResult missing = read_whole_file("files/absent", text);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(missing.not_found());
    EXPECT_EQ(missing.failed_step, FILE_STEP::OPEN);
    EXPECT_EQ(missing.error, ENOENT);
    // A failed open must leave the caller's string alone, not clear it.
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(file_exists("files/absent"));
}

// Runs `read` in a child process that is killed after two seconds or above 200 MB of resident
// memory, whichever comes first: a read that blocks or never ends fails here instead of hanging
// or exhausting the machine. The exit status of the child, or nullopt when it was killed.
std::optional<int> run_bounded(const std::function<int()>& read, long& peak_kb) {
    pid_t child = ::fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // test process. Only the low eight bits of the result reach the parent, so `read` must return
    // 0 to 255.
    if (child == 0) ::_exit(read());
    peak_kb = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        // Linux reports the resident size here in kB, on the VmRSS line. If the file or the line
        // is missing, the peak seen so far stands.
        std::ifstream in("/proc/" + std::to_string(child) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) peak_kb = std::max(peak_kb, std::stol(line.substr(6)));
        if (peak_kb > 200 * 1024 || std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The child has been killed and waited for by now, so no zombie is left for later
            // tests.
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(FileIo, OnlyARegularFileWithinTheLimitIsRead) {
    struct Case {
        const char* name;
        std::function<void()> arrange;  // makes files/subject
        FILE_STEP step;
    };
    // In the limit case the comma expression first creates an empty file, since resize_file needs
    // an existing one, and then yields its path. Growing it that way avoids building the content
    // in memory.
    const Case cases[] = {
        // Opening it must not wait for a writer, and nothing is read.
        {"FIFO", [] { ASSERT_EQ(::mkfifo("files/subject", 0666), 0); }, FILE_STEP::NOT_REGULAR},
        // An endless file: refused before a byte is read.
        {"link to /dev/zero", [] { fs::create_symlink("/dev/zero", "files/subject"); }, FILE_STEP::NOT_REGULAR},
        {"directory", [] { fs::create_directory("files/subject"); }, FILE_STEP::NOT_REGULAR},
        {"one byte above the limit",
         [] { fs::resize_file((put("files/subject", ""), "files/subject"), WHOLE_FILE_READ_LIMIT + 1); },
         FILE_STEP::TOO_LARGE},
        {"link to a regular file",
         [] {
             put("files/target", "through the link");
             fs::create_symlink("target", "files/subject");
         },
         FILE_STEP::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case makes the same name, files/subject, so the previous one has to go first.
        fs::remove_all("files");
        fs::create_directory("files");
        c.arrange();
        long peak_kb = 0;
        std::optional<int> status = run_bounded(
            [] {
                std::string text;
                FileResult result = read_whole_file("files/subject", text);
                // A refusal here comes from a check and not from a failed system call, so its
                // error must be 0. A successful read must deliver exactly the linked file's text.
                bool coherent = result ? text == "through the link" : result.error == 0;
                // The child can hand back only a number: the failed step, or 100 for a result that
                // contradicts itself.
                return coherent ? int(result.failed_step) : 100;
            },
            peak_kb);
        if (!status) {
            ADD_FAILURE() << "killed: blocked, or " << peak_kb << " kB resident";
            // Without a status there is nothing to compare, and dereferencing the empty optional
            // would be undefined.
            continue;
        }
        EXPECT_EQ(*status, int(c.step));
    }

    // The limit itself is still read.
    fs::resize_file((put("files/limit", ""), "files/limit"), WHOLE_FILE_READ_LIMIT);
    std::string text;
    EXPECT_TRUE(read_whole_file("files/limit", text));
    // Together with the case one byte above, this fixes the limit as inclusive.
    EXPECT_EQ(text.size(), WHOLE_FILE_READ_LIMIT);
}

// What can stand at a name: each is moved as it is, a symbolic link without being followed.
void make_subject(const std::string& kind, const std::string& path) {
    // The text names the path it was made at, so a later check can tell a moved file from one that
    // was already there.
    if (kind == "file") put(path, "text of " + path);
    if (kind == "link") fs::create_symlink("/dev/zero", path);
    if (kind == "directory") {
        fs::create_directory(path);
        put(path + "/inside", "inside " + path);
    }
    if (kind == "FIFO") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    }
}

// made_as is the path the subject was created under, which its text still carries after a move:
// files/a renamed to files/b still reads "text of files/a".
void expect_subject(const std::string& kind, const std::string& path, const std::string& made_as) {
    // symlink_status looks at the name itself; status would follow a link to its target.
    fs::file_status st = fs::symlink_status(path);
    if (kind == "file") {
        EXPECT_EQ(read_text(path), "text of " + made_as);
    }
    if (kind == "link") {
        EXPECT_EQ(fs::read_symlink(path), "/dev/zero");
    }
    if (kind == "directory") {
        EXPECT_EQ(read_text(path + "/inside"), "inside " + made_as);
    }
    if (kind == "FIFO") {
        EXPECT_EQ(st.type(), fs::file_type::fifo);
    }
}

TEST_F(FileIo, ARenameWithoutReplacingMovesAnythingToAFreeNameAndRefusesATakenOne) {
    using Rename = FileResult (*)(std::string_view, std::string_view);
    // Both functions have to meet the same expectations, so they run through one loop as function
    // pointers.
    const std::pair<const char*, Rename> renames[] = {{"no-replace rename", rename_without_replacing},
                                                      {"over a reservation", rename_over_reservation}};
    for (const auto& [rename_name, rename] : renames) {
        for (std::string kind : {"file", "link", "directory", "FIFO"}) {
            SCOPED_TRACE(std::string(rename_name) + ", " + kind);
            fs::remove_all("files");
            fs::create_directory("files");
            make_subject(kind, "files/a");
            EXPECT_TRUE(rename("files/a", "files/b"));
            EXPECT_FALSE(fs::exists(fs::symlink_status("files/a")));
            expect_subject(kind, "files/b", "files/a");

            // Whatever is at the new name stays, and so does the file to be moved.
            for (std::string taken : {"file", "link", "directory"}) {
                SCOPED_TRACE("onto a " + taken);
                // Only files/c is made anew for each taken kind. files/b has to survive all the
                // refusals in a row.
                fs::remove_all("files/c");
                make_subject(taken, "files/c");
                FileResult refused = rename("files/b", "files/c");
                EXPECT_EQ(refused.failed_step, FILE_STEP::REPLACE);
                EXPECT_EQ(refused.error, EEXIST);
                expect_subject(kind, "files/b", "files/a");
                expect_subject(taken, "files/c", "files/c");
            }
        }
    }
}

TEST_F(FileIo, MovingToAFreeNameTakesTheFirstUnusedSuffix) {
    put("files/x.invalid", "first");
    put("files/x.invalid.1", "second");
    // The gap at .2 is the point: the plain name and .1 are taken, .2 is free, and .3 must be
    // neither reached nor changed.
    put("files/x.invalid.3", "fourth");
    put("files/x", "third");
    std::string kept;
    EXPECT_TRUE(move_to_free_name("files/x", "files/x.invalid", kept));
    EXPECT_EQ(kept, "files/x.invalid.2");
    EXPECT_FALSE(file_exists("files/x"));
    EXPECT_EQ(read_text("files/x.invalid"), "first");
    EXPECT_EQ(read_text("files/x.invalid.1"), "second");
    EXPECT_EQ(read_text("files/x.invalid.2"), "third");
    EXPECT_EQ(read_text("files/x.invalid.3"), "fourth");

    // A failure other than a taken name ends the walk at once, with the name it tried.
    FileResult missing = move_to_free_name("files/x", "files/x.invalid", kept);
    EXPECT_EQ(missing.failed_step, FILE_STEP::REPLACE);
    // The first move took files/x away, while files/x.invalid is still taken. The missing source
    // is what gets reported, not EEXIST, so no further suffix is tried.
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(kept, "files/x.invalid");
}

}  // namespace
