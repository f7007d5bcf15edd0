// Captures the lines logged on the calling thread while it lives.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace object_tests {

struct LoggedLine {
    u32 flags;
    u32 bits;
    std::string text;
};

class LogCapture {
public:
    // Copies the whole context before touching it, so that the destructor restores logger, data
    // and verbosity in one assignment.
    LogCapture() : saved_(context) {
        active() = this;
        context.logger = &LogCapture::record;
        context.logger_data = &mask_;  // the logger's filter reads its data as the topic mask
        context.verbosity = VERBOSITY_VERY_VERBOSE;
    }
    ~LogCapture() {
        context = saved_;
        // The pointer goes to null and not back to an earlier capture, so captures on one thread
        // must not be nested.
        active() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines;

    std::vector<std::string> warnings() const { return with(LOG_WARNING); }
    std::vector<std::string> errors() const { return with(LOG_ERROR); }
    void clear() { lines.clear(); }

private:
    std::vector<std::string> with(u32 flag) const {
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.flags & flag) out.push_back(line.text);
        return out;
    }
    // record is a static function that gets no object, so it finds the live capture through this
    // per-thread pointer.
    static LogCapture*& active() {
        thread_local LogCapture* capture = nullptr;
        return capture;
    }
    static void record(std::string_view message, void*, u32 flags, u32 bits) {
        if (active()) active()->lines.push_back({flags, bits, std::string(message)});
    }
    // logger_data points at this member, so the object must stay where it is; that is why copying
    // is deleted.
    u16 mask_ = 0xFFFF;
    Context saved_;
};

}  // namespace object_tests
