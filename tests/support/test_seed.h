#pragma once
// The seed of a test that kills or cuts at random moments: fresh each run,
// or the one KELVRA_TEST_SEED names, so a failing run can be replayed.
// Header-only so every test folder can use it.

#include <cstdlib>
#include <random>
#include <string>

namespace kelvra::testing {

inline unsigned test_seed() {
    if (const char* given = std::getenv("KELVRA_TEST_SEED"); given != nullptr && *given != '\0') {
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    }
    return std::random_device{}();
}

// The text a SCOPED_TRACE shows with every failure of the test.
inline std::string seed_trace(unsigned seed) {
    return "seed " + std::to_string(seed) +
           " (replay with KELVRA_TEST_SEED=" + std::to_string(seed) + ")";
}

}  // namespace kelvra::testing
