/*
 * Reports a failed file read as one log line and renames a file that could not be used, so that
 * its path becomes free again.
 */
#include "game/data_file.h"

#include <string.h>
#include <sys/stat.h>

#include "definitions.h"

void log_data_file_read_error(FileResult result, const std::string& path) {
    switch (result.failed_step) {
        case FILE_STEP::NONE:
            return;
        case FILE_STEP::NOT_REGULAR:
            log_error(TOPIC_CONTENT, "Could not read %: not a regular file", path);
            return;
        case FILE_STEP::TOO_LARGE:
            log_error(TOPIC_CONTENT, "Could not read %: larger than % bytes", path, WHOLE_FILE_READ_LIMIT);
            return;
        default:
            // The remaining steps failed in a system call and carry its errno; OPEN is worded
            // "open" and any other step "read".
            log_error(TOPIC_CONTENT, "Could not % %: % (errno %)", result.failed_step == FILE_STEP::OPEN ? "open" : "read",
                      path, strerror(result.error), result.error);
            return;
    }
}

bool keep_invalid_data_file(const std::string& path, std::string_view what) {
    struct stat st;
    // lstat finds a dangling symbolic link too, where stat would fail and the link would stay at
    // the path.
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing to keep
    std::string kept;
    FileResult moved = move_to_free_name(path, path + ".invalid", kept);
    if (!moved) {
        log_error(TOPIC_CONTENT, "Could not keep the invalid % as %: % (errno %)", what, kept, strerror(moved.error),
                  moved.error);
        return false;
    }
    log_warning(TOPIC_CONTENT, "Kept the invalid % as %.", what, kept);
    return true;
}
