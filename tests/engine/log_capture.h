// Capturing what the logger writes, for the engine tests: the console streams through a
// temporary file put in place of a file descriptor, and the lines handed to the ring sink
// through a test sink. Both put back what they replaced when they end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "definitions.h"

namespace log_capture {

// Everything written to `fd` (STDOUT_FILENO or STDERR_FILENO) while the capture lives goes to
// a temporary file instead.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd) {
        std::fflush(stdout);
        std::fflush(stderr);
        char path[] = "/tmp/brimlets-capture-XXXXXX";
        file_ = ::mkstemp(path);
        if (file_ < 0) std::abort();
        ::unlink(path);
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~FdCapture() {
        restore();
        ::close(file_);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Puts the original descriptor back; what was captured stays readable.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    std::string text() const {
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(file_, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            at += n;
        }
        return out;
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

struct SinkLine {
    std::string line;
    u32 destination = 0;
    bool to_standard_error = false;
};

// Installs a ring sink that records every line the logger hands it.
class RingSinkCapture {
public:
    RingSinkCapture() : previous_(log_ring_sink()) {
        std::lock_guard lock(mutex());
        lines_storage().clear();
        log_set_ring_sink(&record);
    }
    ~RingSinkCapture() { log_set_ring_sink(previous_); }
    RingSinkCapture(const RingSinkCapture&) = delete;
    RingSinkCapture& operator=(const RingSinkCapture&) = delete;

    std::vector<SinkLine> lines() const {
        std::lock_guard lock(mutex());
        return lines_storage();
    }
    void clear() {
        std::lock_guard lock(mutex());
        lines_storage().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<SinkLine>& lines_storage() {
        static std::vector<SinkLine> lines;
        return lines;
    }
    static void record(std::string_view line, u32 destination, bool to_standard_error) {
        std::lock_guard lock(mutex());
        lines_storage().push_back({std::string(line), destination, to_standard_error});
    }

    Log_Ring_Sink previous_;
};

// Installs the project logger on the calling thread's context and the topic mask 0xFFFF;
// both are put back afterwards.
class ProjectLoggerScope {
public:
    ProjectLoggerScope() : saved_context_(context), saved_mask_(log_topic_mask) { install_project_logger(context); }
    ~ProjectLoggerScope() {
        context = saved_context_;
        log_topic_mask = saved_mask_;
    }
    ProjectLoggerScope(const ProjectLoggerScope&) = delete;
    ProjectLoggerScope& operator=(const ProjectLoggerScope&) = delete;

private:
    Context saved_context_;
    u16 saved_mask_;
};

}  // namespace log_capture
