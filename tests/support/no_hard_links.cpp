// Runs a program as it would run with its workspace on a file system that
// keeps one name per file (a vfat or exFAT stick): every hard link made
// relative to a folder (linkat, as the replacement makes its backup) answers
// EPERM, while the data folder's own links by path (link, as the owner lock
// makes) still work, as on the system's own disk. Usage: <this> <program>
// [args...] (the program keeps this process, so its pid is this one's).
#include <errno.h>
#include <seccomp.h>

#include "support/refusing_launcher.h"

int main(int argc, char** argv) {
    return kelvra::testing::exec_with_calls_refused(argc, argv, {SCMP_SYS(linkat)}, EPERM);
}
