// The data files read at start-up (the class default objects, the recipe file): the error line
// of a failed read and the moving aside of an unreadable file, worded alike for all of them.
//
// An unreadable file is never replaced in place: it is renamed, whatever it is (a symbolic link
// is moved itself, not followed), to the first free name of `<file>.invalid`, `<file>.invalid.1`,
// `<file>.invalid.2`, ..., so that no earlier copy of an operator's text is ever overwritten.
// Main thread only, as the start-up that calls them.
#pragma once

#include <string>
#include <string_view>

#include "engine/file_io.h"

// Logs why the read of `path` failed: "Could not open|read <path>: <reason> (errno <n>)", or
// for a refused file "Could not read <path>: not a regular file" or "... larger than <n> bytes".
void log_data_file_read_error(FileResult result, const std::string& path);

// Moves the unreadable file at `path` aside and logs "Kept the invalid <what> as <name>.".
// True as well when nothing is at the path; false, after "Could not keep the invalid <what> as
// <name>: <reason> (errno <n>)", when the file stays where it is (nothing may replace it then).
[[nodiscard]] bool keep_invalid_data_file(const std::string& path, std::string_view what);
