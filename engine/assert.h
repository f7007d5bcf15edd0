// Broken internal invariants stop the process: BRIM_ASSERT prints the source location, the
// message (a `%` format) and a stack trace, writes the line to the log file when one is open,
// and aborts.
#pragma once

#include <string>

#include "engine/format.h"

[[noreturn]] void assertion_failed(const char* file, int line, const std::string& message);

#define BRIM_ASSERT(cond, ...)                                              \
    do {                                                                    \
        if (!(cond)) [[unlikely]]                                           \
            ::assertion_failed(__FILE__, __LINE__, ::format(__VA_ARGS__)); \
    } while (0)

#define BRIM_FAIL(...) ::assertion_failed(__FILE__, __LINE__, ::format(__VA_ARGS__))
