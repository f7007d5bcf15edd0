// Whole files: read one into a string, or replace one with a new text.
//
// A write never leaves a truncated or half-written target behind: the text goes to
// `<path>.tmp` (file_temporary_path), is flushed to the disk (fsync), and only then renamed over
// the target. When any step fails the temporary file is removed and the target is as it was.
// The procedures log nothing: they say which step failed and with which errno, and the caller
// words the message (the step's path is the temporary one for CREATE .. CLOSE, the target's for
// OPEN, READ and REPLACE). Any thread may call them; two writers of one path at the same time
// share the temporary name, so callers own their paths.
#pragma once

#include <string>
#include <string_view>

#include "engine/types.h"

enum class FILE_STEP : u8 {
    NONE = 0,  // every step succeeded
    OPEN,      // reading: the file could not be opened (ENOENT: it does not exist)
    READ,
    CREATE,  // writing: the temporary file could not be created
    WRITE,
    FLUSH,
    CLOSE,
    REPLACE,  // the rename over the target
};

struct [[nodiscard]] FileResult {
    FILE_STEP failed_step = FILE_STEP::NONE;
    int error = 0;  // the errno of the failed step

    explicit operator bool() const { return failed_step == FILE_STEP::NONE; }
    bool not_found() const;
};

// Whether something (a file, a directory, ...) exists at the path.
[[nodiscard]] bool file_exists(std::string_view path);

// The temporary name a write of `path` goes through: `<path>.tmp`.
std::string file_temporary_path(std::string_view path);

// Reads the whole file into `text` (cleared first). On failure `text` holds what was read.
FileResult read_whole_file(std::string_view path, std::string& text);

// Replaces the file at `path` with `text` through its temporary name (see above).
FileResult write_whole_file(std::string_view path, std::string_view text);
