// The configuration reader must never crash, and anything it reads must be
// written back to a document that reads to the same configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/core_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = kelvra::parse_core_config(text);
    if (!config) return 0;
    (void)kelvra::validate_core_config(*config);
    const std::string document = kelvra::core_config_to_document(*config);
    auto again = kelvra::parse_core_config(document);
    if (!again || !(*again == *config)) {
        // managedRoot with invalid UTF-8 cannot come from the reader, which
        // refuses such strings, so a mismatch is a real fault.
        __builtin_trap();
    }
    (void)kelvra::core_config_to_value(*config).dump();
    return 0;
}
