#pragma once
// Life-cycle lines for the headless tests ("kelvra-ai-trace: window-mapped
// 1320x860"), written to the standard error stream only when the
// environment has KELVRA_SHELL_TRACE=1.

namespace kelvra::shell {

bool trace_enabled();
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelvra::shell
