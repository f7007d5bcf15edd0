// A temporary working directory for the whole test program: the first call creates it and
// makes it the working directory; the program's exit restores the previous one and removes it.
#pragma once

#include <filesystem>

namespace test_support {

const std::filesystem::path& enter_program_directory(const char* prefix);

}  // namespace test_support
