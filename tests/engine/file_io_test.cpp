// Whole-file reads and replacing writes: what a reader finds after a write, after a failed write,
// and where nothing is.
#include "engine/file_io.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_directory.h"

namespace fs = std::filesystem;

namespace {

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::enter_program_directory("brimlets-engine");
        fs::remove_all("files");
        fs::create_directory("files");
    }
    void TearDown() override { fs::remove_all("files"); }

    static void put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string contents(const std::string& path) {
        std::string text;
        EXPECT_TRUE(read_whole_file(path, text));
        return text;
    }
};

TEST_F(FileIo, AWrittenTextReadsBackWholeAndReplacesTheOldFile) {
    std::string binary("a\0b\r\n\xff", 6);
    std::string large;
    for (int i = 0; large.size() < 100000; ++i) large += std::to_string(i) + ' ';  // many read buffers
    const std::string texts[] = {"", "one line\n", binary, large};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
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
        small.rlim_cur = 1000;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    };
    sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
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
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.failed_step, c.step);
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(file_exists(file_temporary_path(c.path)));
    }
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(contents("files/target"), "old");
    EXPECT_TRUE(fs::is_directory("files/dir"));
    EXPECT_EQ(contents("files/dir/inside"), "old");
    EXPECT_FALSE(file_exists("files/missing"));
}

TEST_F(FileIo, AMissingFileReadsAsNotFoundAndADirectoryAsAFailedRead) {
    std::string text = "untouched";
    FileResult missing = read_whole_file("files/absent", text);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(missing.not_found());
    EXPECT_EQ(missing.failed_step, FILE_STEP::OPEN);
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(file_exists("files/absent"));

    // A directory opens but cannot be read: a failure, and not one of a missing file.
    FileResult directory = read_whole_file("files", text);
    EXPECT_FALSE(directory);
    EXPECT_FALSE(directory.not_found());
    EXPECT_EQ(directory.failed_step, FILE_STEP::READ);
    EXPECT_EQ(directory.error, EISDIR);
    EXPECT_TRUE(file_exists("files"));
}

}  // namespace
