// Runs a program as a container whose system-call filter predates Landlock
// would: every Landlock call answers EPERM. Usage: <this> <program> [args...]
// (the program keeps this process, so its pid is this one's).
#include <errno.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return 125;
    for (const int call : {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
                           SCMP_SYS(landlock_restrict_self)}) {
        if (::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return 125;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::seccomp_load(filter) != 0) return 125;
    ::seccomp_release(filter);
    ::execv(argv[1], argv + 1);
    std::perror("execv");
    return 127;
}
