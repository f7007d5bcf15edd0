// Captures the lines logged while it lives, in place of the calling thread's logger. Threads
// started meanwhile through the thread layer inherit the capture; threads that install the
// project logger themselves (the chunk-group threads) do not.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "definitions.h"

namespace test_support {

struct LoggedLine {
    u32 flags = 0;
    u32 bits = 0;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : saved_(context) {
        slot() = this;
        context.logger = &LogCapture::proc;
        context.logger_data = &mask_;  // the logger's filter reads its data as the topic mask
        context.verbosity = VERBOSITY_VERY_VERBOSE;
    }
    ~LogCapture() {
        context = saved_;
        slot() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const { return with(0); }
    // The texts of the lines with any of the flags (0: every line).
    std::vector<std::string> with(u32 flags = 0) const {
        std::vector<std::string> out;
        for (const LoggedLine& line : lines())
            if (flags == 0 || (line.flags & flags)) out.push_back(line.text);
        return out;
    }
    std::vector<std::string> warnings() const { return with(LOG_WARNING); }
    std::vector<std::string> errors() const { return with(LOG_ERROR); }

    bool has(std::string_view text) const { return count(text) > 0; }
    s64 count(std::string_view text) const {
        s64 n = 0;
        for (const LoggedLine& line : lines()) n += line.text == text;
        return n;
    }
    s64 count_starting(std::string_view prefix) const {
        s64 n = 0;
        for (const LoggedLine& line : lines()) n += line.text.starts_with(prefix);
        return n;
    }
    // The first line that starts with `prefix`, or empty.
    std::string find_starting(std::string_view prefix) const {
        for (const LoggedLine& line : lines())
            if (line.text.starts_with(prefix)) return line.text;
        return {};
    }
    s64 count_containing(std::string_view part) const {
        s64 n = 0;
        for (const LoggedLine& line : lines()) n += line.text.find(part) != std::string::npos;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::string dump() const {
        std::string out;
        for (const LoggedLine& line : lines()) out += line.text + "\n";
        return out;
    }

private:
    static LogCapture*& slot() {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void proc(std::string_view message, void*, u32 flags, u32 bits) {
        LogCapture* self = slot();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({flags, bits, std::string(message)});
    }

    Context saved_;
    u16 mask_ = 0xFFFF;
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

}  // namespace test_support
