/*
 * Reports a broken invariant and ends the process, logging the message before the stack trace.
 */
#include "engine/assert.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/logging.h"

void assertion_failed(const char* file, int line, const std::string& message) {
    std::string text = format("[Error] Assertion failed at %:%: %\n", file, line, message);
    log_write_critical_line_sync(text);
    void* frames[64];
    int n = backtrace(frames, 64);
    // Writes straight to the descriptor, without calling malloc.
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::abort();
}
