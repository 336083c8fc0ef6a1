#pragma once
// What the test launchers share: each runs a program in place of itself
// (so the program's pid is the launcher's) with a few system calls that
// answer an error, as a machine where they are refused or do not work
// would.

#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

namespace kelvra::testing {

// Usage: <launcher> <program> [args...]. Each of `calls` answers `error`
// in the program; the rest pass. Returns only when the program could not
// be started: 2 for a wrong usage, 125 when the filter could not be set,
// 127 when the program could not be run.
inline int exec_with_calls_refused(int argc, char** argv, std::initializer_list<int> calls,
                                   int error) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return 125;
    for (const int call : calls) {
        if (::seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0) != 0) return 125;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::seccomp_load(filter) != 0) return 125;
    ::seccomp_release(filter);
    ::execv(argv[1], argv + 1);
    std::perror("execv");
    return 127;
}

}  // namespace kelvra::testing
