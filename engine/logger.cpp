/*
 * Filters a message, builds one bounded line from it and routes that line to its destinations.
 * log_write_message applies the same test as log_message_passes, so a direct call is filtered too.
 * The two sinks are process-wide atomics that can be swapped while threads log, whereas verbosity
 * and the line buffer belong to the calling thread. Sinks run synchronously and receive a view
 * into that buffer.
 */
#include "engine/logger.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

static std::atomic<Log_Ring_Sink> ring_sink{nullptr};
static std::atomic<Log_Extra_Sink> extra_sink{nullptr};

void log_set_ring_sink(Log_Ring_Sink sink) { ring_sink.store(sink); }
Log_Ring_Sink log_ring_sink() { return ring_sink.load(); }
void log_set_extra_sink(Log_Extra_Sink sink) { extra_sink.store(sink); }
Log_Extra_Sink log_extra_sink() { return extra_sink.load(); }

// Errors and warnings return before the mask is read, so even a null mask lets them through. Other
// messages must pass verbosity first, then share one topic bit with the mask: topics 0x8 pass mask
// 0xC but not 0x6. A message without topics skips the mask.
static bool passes(s32 verbosity, const u16* mask, u32 flags, u32 bits) {
    if (flags & (LOG_ERROR | LOG_WARNING)) return true;
    if (flags & LOG_VERY_VERBOSE_ONLY) {
        if (verbosity < VERBOSITY_VERY_VERBOSE) return false;
    } else if ((flags & LOG_VERBOSE_ONLY) && verbosity == VERBOSITY_NORMAL) {
        return false;
    }
    u32 topics = bits & TOPIC_MASK;
    u32 allowed = mask ? *mask : 0;
    return topics == 0 || (topics & allowed) != 0;
}

bool log_message_passes(const Context& ctx, u32 flags, u32 bits) {
    return passes(ctx.verbosity, static_cast<const u16*>(ctx.logger_data), flags, bits);
}

void log_write_console(std::string_view line, bool to_standard_error) {
    int fd = to_standard_error ? STDERR_FILENO : STDOUT_FILENO;
    // A write may take only part of the line, so the loop continues with the rest; an error other
    // than EINTR drops what is left.
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(size_t(n));
    }
}

static std::string_view level_prefix(const LogTables& tables, u32 flags) {
    for (size_t i = 0; i < tables.level_count; ++i)
        if (tables.levels[i].bits == 0 || (flags & tables.levels[i].bits)) return tables.levels[i].prefix;
    return {};
}

static std::string_view topic_prefix(const LogTables& tables, u32 bits) {
    u32 topics = bits & TOPIC_MASK;
    for (size_t i = 0; i < tables.topic_count; ++i)
        if (topics & tables.topics[i].bits) return tables.topics[i].prefix;
    return {};
}

void log_write_message(const LogTables& tables, std::string_view message, const u16* topic_mask, u32 flags,
                       u32 bits) {
    if (message.empty()) return;
    if (s64(message.size()) > LOG_MAX_LINE) message = message.substr(0, size_t(LOG_MAX_LINE));
    if (!passes(context.verbosity, topic_mask, flags, bits)) return;

    static thread_local std::string buffer;
    std::string line = std::move(buffer);
    line.clear();
    line += level_prefix(tables, flags);
    line += topic_prefix(tables, bits);
    // A NUL byte would make the line invalid text for the ring; the formatter escapes those in
    // arguments, and any that still arrive are escaped here the same way.
    for (char c : message) {
        if (c == '\0')
            line += "\\x00";
        else
            line += c;
    }
    // back() is valid because empty messages returned above.
    if (message.back() != '\n') line += '\n';
    // A cut line keeps its line break, so that the next record starts on a line of its own.
    if (s64(line.size()) > LOG_MAX_LINE) {
        // With a 5-byte prefix, a 16384-byte message without a line break makes 16390 bytes; it is
        // cut to 16383, and the break brings it to 16384.
        line.resize(size_t(LOG_MAX_LINE - 1));
        line += '\n';
    }

    u32 destination = bits & LOG_DESTINATION_MASK;
    // LOG_FILE_ONLY matters only here: explicit destination bits override it.
    if (destination == 0) destination = (flags & LOG_FILE_ONLY) ? LOG_TO_FILE : (LOG_TO_CONSOLE | LOG_TO_FILE);
    bool to_stderr = (flags & LOG_ERROR) != 0;

    // Once a ring sink is set, console lines go through it as well. Without one, the file bit
    // alone writes nothing.
    if (Log_Ring_Sink sink = ring_sink.load()) {
        if (destination & (LOG_TO_CONSOLE | LOG_TO_FILE))
            sink(line, destination & (LOG_TO_CONSOLE | LOG_TO_FILE), to_stderr);
    } else if (destination & LOG_TO_CONSOLE) {
        log_write_console(line, to_stderr);
    }
    if (destination & LOG_TO_EXTRA_SINK) {
        if (Log_Extra_Sink sink = extra_sink.load()) sink(context, line, flags, bits, destination);
    }
    // Returns the storage so that the thread's next line reuses its capacity.
    buffer = std::move(line);
}
