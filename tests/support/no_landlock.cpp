// Runs a program as a container whose system-call filter predates Landlock
// would: every Landlock call answers EPERM. Usage: <this> <program> [args...]
// (the program keeps this process, so its pid is this one's).
#include <errno.h>
#include <seccomp.h>

#include "support/refusing_launcher.h"

int main(int argc, char** argv) {
    return kelvra::testing::exec_with_calls_refused(
        argc, argv,
        {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule),
         SCMP_SYS(landlock_restrict_self)},
        EPERM);
}
