// Runs a program as it would run with its workspace on a file system that
// keeps one name per file (a vfat or exFAT stick): every hard link made
// relative to a folder (linkat, as the replacement makes its backup) answers
// EPERM, while the data folder's own links by path (link, as the owner lock
// makes) still work, as on the system's own disk. Usage: <this> <program>
// [args...] (the program keeps this process, so its pid is this one's).
#include <errno.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return 125;
    if (::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(linkat), 0) != 0) return 125;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::seccomp_load(filter) != 0) return 125;
    ::seccomp_release(filter);
    ::execv(argv[1], argv + 1);
    std::perror("execv");
    return 127;
}
