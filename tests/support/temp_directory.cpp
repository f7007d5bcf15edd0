/*
 * Creates one temporary directory on the first call and makes it the working directory of the
 * whole process. Later calls return the same path and ignore their prefix. A function-local static
 * holds both paths, and its destructor undoes the change at normal program exit.
 */
#include "tests/support/temp_directory.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace test_support {

namespace {
struct ProgramDirectory {
    std::filesystem::path previous;
    std::filesystem::path path;
    ~ProgramDirectory() {
        if (path.empty()) return;
        std::error_code ignored;
        // The process leaves the directory before it is removed.
        std::filesystem::current_path(previous, ignored);
        if (!std::getenv("BRIMLETS_KEEP_TEST_DIRS")) std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

const std::filesystem::path& enter_program_directory(const char* prefix) {
    static ProgramDirectory directory;
    if (directory.path.empty()) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        directory.previous = std::filesystem::current_path();
        directory.path = pattern;
        std::filesystem::current_path(directory.path);
    }
    return directory.path;
}

}  // namespace test_support
