#pragma once
// Test programs that start real Cores (each wanting the fixed loopback port)
// or the fixed model-runtime port run in a network namespace of their own,
// entered before main, so parallel test programs never meet on a port.

#include <string>

namespace kelvra::testing {

// Empty when this process runs in a network namespace of its own with the
// loopback interface up; else why it could not.
const std::string& private_network_failure();

}  // namespace kelvra::testing
