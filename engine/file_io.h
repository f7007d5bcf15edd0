// Whole files: read one into a string, replace one with a new text, or move one aside.
//
// A read takes only a regular file (a symbolic link to one is fine) of at most
// WHOLE_FILE_READ_LIMIT bytes: the data files are the operator's, and a FIFO, a device, a
// directory or an endless file in their place must neither block start-up nor fill the memory.
// Anything else is refused without being read (a FIFO is opened without waiting for a writer).
//
// A write never leaves a truncated or half-written target behind: the text goes to
// `<path>.tmp` (file_temporary_path), is flushed to the disk (fsync), and only then renamed over
// the target. When any step fails the temporary file is removed and the target is as it was.
// The procedures log nothing: they say which step failed and with which errno, and the caller
// words the message (the step's path is the temporary one for CREATE .. CLOSE, the target's for
// OPEN, READ and REPLACE); NOT_REGULAR and TOO_LARGE carry no errno (error 0). Any thread may
// call them; two writers of one path at the same time share the temporary name, so callers own
// their paths.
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
    REPLACE,      // the rename over the target (moving aside: the rename to the free name)
    NOT_REGULAR,  // reading: not a regular file (a FIFO, a device, a directory, ...); not read
    TOO_LARGE,    // reading: more than WHOLE_FILE_READ_LIMIT bytes
};

// The largest file read_whole_file takes, far above any data file the server writes.
inline constexpr size_t WHOLE_FILE_READ_LIMIT = size_t(16) << 20;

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

// Reads the whole file into `text` (cleared first). On failure `text` holds what was read (and is
// untouched when the file was refused before reading).
FileResult read_whole_file(std::string_view path, std::string& text);

// Renames `from` (whatever it is; a symbolic link itself, not its target) to `to` unless
// something exists at `to` already: then it fails with REPLACE and EEXIST and both stay.
FileResult rename_without_replacing(std::string_view from, std::string_view to);

// The same where the system has no such rename (rename_without_replacing falls back on it by
// itself): reserves `to` with an exclusively created empty file (or directory, for a directory),
// then renames over that reservation. Exposed for its test.
FileResult rename_over_reservation(std::string_view from, std::string_view to);

// Moves `path` to the first free name of `<base>`, `<base>.1`, `<base>.2`, ... (never replacing
// anything); `kept` is the name used, or on failure the name last tried.
FileResult move_to_free_name(std::string_view path, std::string_view base, std::string& kept);

// Replaces the file at `path` with `text` through its temporary name (see above).
FileResult write_whole_file(std::string_view path, std::string_view text);
