// The logger every thread logs through, without the project's topics.
//
// A message is a `%` format with its arguments, message flags (level, file only, verbosity) and
// topic and destination bits. log_message formats it (escaping substituted text) and hands it to
// the context's logger. The logger body here, log_write_message, filters by the context's
// verbosity and a topic mask, builds the line (level prefix, topic prefix, message, newline) and
// routes it to the console, or, once a ring sink is installed (the run's log file is open),
// through the ring to the console and the file; lines for the extra sink go there as well.
//
// The engine names no topics of its own but TOPIC_NETWORK, which its network and log-file
// messages carry. Which prefix a level or a topic prints is not the engine's to decide: the
// installer of a logger (the project logger, definitions.h) passes its tables to
// log_write_message, and its topic bits fill TOPIC_MASK around TOPIC_NETWORK.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/context.h"
#include "engine/format.h"

// Message flags the logger acts on. 0x4 and 0x40 are left to the installer.
inline constexpr u32 LOG_ERROR = 0x1;    // never filtered; console lines go to stderr
inline constexpr u32 LOG_WARNING = 0x2;  // never filtered
inline constexpr u32 LOG_FILE_ONLY = 0x8;
inline constexpr u32 LOG_VERBOSE_ONLY = 0x10;
inline constexpr u32 LOG_VERY_VERBOSE_ONLY = 0x20;

// Topic bits are the low 16 bits of a message's bits; the topic mask filters them.
inline constexpr u32 TOPIC_NETWORK = 0x8;
inline constexpr u32 TOPIC_MASK = 0xFFFF;

// Destination bits; none given: console and file, or the file alone for LOG_FILE_ONLY.
inline constexpr u32 LOG_TO_CONSOLE = 0x10000000;
inline constexpr u32 LOG_TO_FILE = 0x20000000;
inline constexpr u32 LOG_TO_EXTRA_SINK = 0x40000000;
inline constexpr u32 LOG_DESTINATION_MASK = 0x70000000;

inline constexpr s64 LOG_MAX_LINE = 16384;

// One prefix of a line and the bits that select it.
struct LogPrefix {
    u32 bits;
    std::string_view prefix;
};

// The installer's prefixes. A line opens with the prefix of the first level entry that shares a
// bit with the message flags (an entry with bits 0 matches every message, so it ends the list as
// the default), then the prefix of the first topic entry that shares a bit with the message's
// topic bits (none: no topic prefix).
struct LogTables {
    const LogPrefix* levels;
    size_t level_count;
    const LogPrefix* topics;
    size_t topic_count;
};

// Where the logger hands console and file lines once the log file has been opened.
using Log_Ring_Sink = void (*)(std::string_view line, u32 destination, bool to_standard_error);
void log_set_ring_sink(Log_Ring_Sink sink);
Log_Ring_Sink log_ring_sink();

// Receives lines whose destination holds LOG_TO_EXTRA_SINK; none at start-up (the server's test
// runner installs one for the length of a run).
using Log_Extra_Sink = void (*)(const Context& ctx, std::string_view line, u32 flags, u32 bits,
                                u32 destination);
void log_set_extra_sink(Log_Extra_Sink sink);
Log_Extra_Sink log_extra_sink();

// Whether a message with these flags and bits passes the context's filters; the context's
// logger data is its topic mask (a u16; null counts as the mask 0).
bool log_message_passes(const Context& ctx, u32 flags, u32 bits);

// The body of an installed logger: filters by the calling thread's verbosity and `topic_mask`,
// then builds and routes the line with the installer's tables. Empty messages write nothing;
// messages and lines are cut at LOG_MAX_LINE bytes, a cut line ending with its line break.
void log_write_message(const LogTables& tables, std::string_view message, const u16* topic_mask, u32 flags,
                       u32 bits);

// Writes a whole line to the console with unbuffered writes (stderr when to_standard_error).
void log_write_console(std::string_view line, bool to_standard_error);

template <class... Args>
void log_message(u32 flags, u32 bits, std::string_view fmt, const Args&... args) {
    if (!context.logger || !log_message_passes(context, flags, bits)) return;
    // The buffer is taken out while in use, so a logger that logs again gets a fresh one.
    static thread_local std::string buffer;
    std::string text = std::move(buffer);
    text.clear();
    format_append_escaped(text, fmt, args...);
    context.logger(text, context.logger_data, flags, bits);
    buffer = std::move(text);
}

#define BRIMLETS_LOG_LEVEL(name, flags)                                             \
    template <class... Args>                                                        \
    void name(std::string_view fmt, const Args&... args) {                          \
        log_message(flags, 0, fmt, args...);                                        \
    }                                                                               \
    template <class... Args>                                                        \
    void name(u32 topic, std::string_view fmt, const Args&... args) {               \
        log_message(flags, topic, fmt, args...);                                    \
    }

BRIMLETS_LOG_LEVEL(log_info, 0)
BRIMLETS_LOG_LEVEL(log_warning, LOG_WARNING)
BRIMLETS_LOG_LEVEL(log_error, LOG_ERROR)
BRIMLETS_LOG_LEVEL(log_verbose, LOG_VERBOSE_ONLY)
BRIMLETS_LOG_LEVEL(log_very_verbose, LOG_VERY_VERBOSE_ONLY)
BRIMLETS_LOG_LEVEL(log_file_only, LOG_FILE_ONLY)

#undef BRIMLETS_LOG_LEVEL
