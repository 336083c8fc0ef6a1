#pragma once
// Tests that need root (another user's programs, device nodes, private
// network and mount namespaces) skip for a developer who is not root, and
// say what they need it for. CI runs as root, where every test can run, and
// the test script fails a run as root that skipped anything.

#include <gtest/gtest.h>
#include <unistd.h>

// Ends the running test (or its SetUp) as skipped unless this process runs
// as root; `what` completes the reason "needs root to ...".
#define KELVRA_SKIP_UNLESS_ROOT(what)                                     \
    do {                                                                  \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to " << (what); \
    } while (false)
