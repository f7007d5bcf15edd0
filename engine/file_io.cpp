#include "engine/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

bool FileResult::not_found() const { return failed_step == FILE_STEP::OPEN && error == ENOENT; }

bool file_exists(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

std::string file_temporary_path(std::string_view path) { return std::string(path) + ".tmp"; }

FileResult read_whole_file(std::string_view path, std::string& text) {
    FILE* file = std::fopen(std::string(path).c_str(), "rb");
    if (!file) return {FILE_STEP::OPEN, errno};
    text.clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) return {FILE_STEP::READ, error};
    return {};
}

FileResult write_whole_file(std::string_view path, std::string_view text) {
    std::string target(path);
    std::string temporary = file_temporary_path(path);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {FILE_STEP::CREATE, errno};
    // Every later failure removes the temporary file; its errno is taken before that.
    auto fail = [&](FILE_STEP step, int error, bool close_first) {
        if (close_first) ::close(fd);
        ::unlink(temporary.c_str());
        return FileResult{step, error};
    };
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(FILE_STEP::WRITE, n < 0 ? errno : EIO, true);
        data += n;
        left -= size_t(n);
    }
    if (::fsync(fd) != 0) return fail(FILE_STEP::FLUSH, errno, true);
    if (::close(fd) != 0) return fail(FILE_STEP::CLOSE, errno, false);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(FILE_STEP::REPLACE, errno, false);
    return {};
}
