// The project logger: the engine's logger (engine/logger.h) with the project's topics and
// prefixes. install_project_logger installs it on a context at start-up; from then on every
// thread started through the thread layer inherits it. The message flags, destination bits and
// logging calls (log_info, log_warning, ...) are the engine's; this header adds the project's
// topic bits, two message flags the logger ignores, and the process-wide topic mask.
#pragma once

#include <string_view>

#include "engine/context.h"
#include "engine/logger.h"

// Message flags the logger carries without acting on them.
inline constexpr u32 LOG_CONTENT = 0x4;
inline constexpr u32 LOG_TOPIC_ONLY = 0x40;

// Topic bits (the low 16 bits); one prefix per line, the lowest listed bit wins. TOPIC_NETWORK
// (0x8) is the engine's.
inline constexpr u32 TOPIC_FONT = 0x1;
inline constexpr u32 TOPIC_RENDERER = 0x2;
inline constexpr u32 TOPIC_SHADER = 0x4;
inline constexpr u32 TOPIC_UI = 0x10;
inline constexpr u32 TOPIC_CONTENT = 0x20;
inline constexpr u32 TOPIC_DATABASE = 0x40;
inline constexpr u32 TOPIC_TASKS = 0x80;
inline constexpr u32 TOPIC_PERF = 0x100;
inline constexpr u32 TOPIC_ITEMS = 0x200;
inline constexpr u32 TOPIC_BUILD = 0x400;
inline constexpr u32 TOPIC_TEST = 0x800;  // no prefix
inline constexpr u32 TOPIC_PATHFINDING = 0x1000;
static_assert(TOPIC_NETWORK == 0x8);

// The process-wide topic mask; every context's logger data points at it.
extern u16 log_topic_mask;

// Resets the topic mask to 0xFFFF and installs the project logger on the context.
void install_project_logger(Context& ctx);
// Installs the project logger on the context (very verbose, the process-wide topic mask).
void install_project_logger_context(Context& ctx);
// The project logger: log_write_message with the project's prefixes; data is the topic mask.
void project_logger(std::string_view message, void* data, u32 flags, u32 bits);
