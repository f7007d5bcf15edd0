#include "engine/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

bool FileResult::not_found() const { return failed_step == FILE_STEP::OPEN && error == ENOENT; }

bool file_exists(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

std::string file_temporary_path(std::string_view path) { return std::string(path) + ".tmp"; }

FileResult read_whole_file(std::string_view path, std::string& text) {
    std::string name(path);
    // The type is tested before the open, which by itself can do something to a device.
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return {FILE_STEP::OPEN, errno};
    if (!S_ISREG(st.st_mode)) return {FILE_STEP::NOT_REGULAR, 0};
    if (u64(st.st_size) > WHOLE_FILE_READ_LIMIT) return {FILE_STEP::TOO_LARGE, 0};
    // The path may be something else by now: without O_NONBLOCK a FIFO would wait for a writer,
    // and the opened file is tested again.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {FILE_STEP::OPEN, errno};
    auto fail = [&](FILE_STEP step, int error) {
        ::close(fd);
        return FileResult{step, error};
    };
    if (::fstat(fd, &st) != 0) return fail(FILE_STEP::OPEN, errno);
    if (!S_ISREG(st.st_mode)) return fail(FILE_STEP::NOT_REGULAR, 0);
    if (u64(st.st_size) > WHOLE_FILE_READ_LIMIT) return fail(FILE_STEP::TOO_LARGE, 0);
    text.clear();
    text.reserve(size_t(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(FILE_STEP::READ, errno);
        if (n == 0) break;
        // A file that grows while it is read (or reports no size, as some system files do).
        if (text.size() + size_t(n) > WHOLE_FILE_READ_LIMIT) return fail(FILE_STEP::TOO_LARGE, 0);
        text.append(buffer, size_t(n));
    }
    ::close(fd);
    return {};
}

FileResult rename_without_replacing(std::string_view from, std::string_view to) {
    std::string source(from), target(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int error = errno;
    // EINVAL: the file system cannot rename without replacing; ENOSYS: the kernel cannot.
    if (error == EINVAL || error == ENOSYS) return rename_over_reservation(from, to);
    return {FILE_STEP::REPLACE, error};
}

FileResult rename_over_reservation(std::string_view from, std::string_view to) {
    std::string source(from), target(to);
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) return {FILE_STEP::REPLACE, errno};
    // A rename replaces an empty directory only by a directory and a file only by a non-directory,
    // so the reservation takes the kind of the source. Creating it exclusively is what refuses an
    // existing name (a dangling symbolic link included).
    bool directory = S_ISDIR(st.st_mode);
    if (directory) {
        if (::mkdir(target.c_str(), 0700) != 0) return {FILE_STEP::REPLACE, errno};
    } else {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return {FILE_STEP::REPLACE, errno};
        ::close(fd);
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
        int error = errno;
        if (directory)
            ::rmdir(target.c_str());
        else
            ::unlink(target.c_str());
        return {FILE_STEP::REPLACE, error};
    }
    return {};
}

FileResult move_to_free_name(std::string_view path, std::string_view base, std::string& kept) {
    // Every EEXIST is a name that exists, so the walk ends after as many names as the directory holds.
    for (u64 index = 0;; ++index) {
        kept = std::string(base);
        if (index > 0) kept += "." + std::to_string(index);
        FileResult result = rename_without_replacing(path, kept);
        if (result || result.error != EEXIST) return result;
    }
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
