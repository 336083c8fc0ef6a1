/*
 * Writes one printf-style line to standard error if an environment variable, read once at the
 * first call and cached from then on, asks for it.
 */
#include "shell/platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvra::shell {

bool trace_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("KELVRA_SHELL_TRACE");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void trace(const char* format, ...) {
    if (!trace_enabled()) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 bytes plus the terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(stderr, "kelvra-ai-trace: %s\n", buffer);
    std::fflush(stderr);
}

}  // namespace kelvra::shell
