// The project logger. Every thread logs through its context's logger: a message is a `%`
// format with its arguments, message flags (level, file only, verbosity) and topic and
// destination bits. The logger filters by the context's verbosity and the topic mask, builds
// the line (level prefix, topic prefix, message, newline) and routes it to the console, or,
// while the run's log file is open, through the log ring to the console and the file.
#pragma once

#include <string>
#include <string_view>

#include "engine/context.h"
#include "engine/format.h"

// Message flags.
inline constexpr u32 LOG_ERROR = 0x1;
inline constexpr u32 LOG_WARNING = 0x2;
inline constexpr u32 LOG_CONTENT = 0x4;
inline constexpr u32 LOG_FILE_ONLY = 0x8;
inline constexpr u32 LOG_VERBOSE_ONLY = 0x10;
inline constexpr u32 LOG_VERY_VERBOSE_ONLY = 0x20;
inline constexpr u32 LOG_TOPIC_ONLY = 0x40;

// Topic bits (the low 16 bits); one prefix per line, the lowest listed bit wins.
inline constexpr u32 TOPIC_FONT = 0x1;
inline constexpr u32 TOPIC_RENDERER = 0x2;
inline constexpr u32 TOPIC_SHADER = 0x4;
inline constexpr u32 TOPIC_NETWORK = 0x8;
inline constexpr u32 TOPIC_UI = 0x10;
inline constexpr u32 TOPIC_CONTENT = 0x20;
inline constexpr u32 TOPIC_DATABASE = 0x40;
inline constexpr u32 TOPIC_TASKS = 0x80;
inline constexpr u32 TOPIC_PERF = 0x100;
inline constexpr u32 TOPIC_ITEMS = 0x200;
inline constexpr u32 TOPIC_BUILD = 0x400;
inline constexpr u32 TOPIC_TEST = 0x800;  // no prefix
inline constexpr u32 TOPIC_PATHFINDING = 0x1000;
inline constexpr u32 TOPIC_MASK = 0xFFFF;

// Destination bits.
inline constexpr u32 LOG_TO_CONSOLE = 0x10000000;
inline constexpr u32 LOG_TO_FILE = 0x20000000;
inline constexpr u32 LOG_TO_EXTRA_SINK = 0x40000000;
inline constexpr u32 LOG_DESTINATION_MASK = 0x70000000;

inline constexpr s64 LOG_MAX_LINE = 16384;

// The process-wide topic mask; every context's logger data points at it.
extern u16 log_topic_mask;

// Where the logger hands console and file lines once the log file has been opened.
using Log_Ring_Sink = void (*)(std::string_view line, u32 destination, bool to_standard_error);
void log_set_ring_sink(Log_Ring_Sink sink);
Log_Ring_Sink log_ring_sink();

// Receives lines whose destination holds LOG_TO_EXTRA_SINK; the server installs none.
using Log_Extra_Sink = void (*)(const Context& ctx, std::string_view line, u32 flags, u32 bits,
                                u32 destination);
void log_set_extra_sink(Log_Extra_Sink sink);

void install_project_logger(Context& ctx);
void install_project_logger_context(Context& ctx);
void project_logger(std::string_view message, void* data, u32 flags, u32 bits);

// Whether a message with these flags and bits passes the context's filters.
bool log_message_passes(const Context& ctx, u32 flags, u32 bits);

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
