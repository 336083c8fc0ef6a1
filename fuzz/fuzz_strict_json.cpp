// The strict reader must answer a value or an error text for any bytes, and
// whatever it accepts must survive the writers that never throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kelvra::parse_strict_json(text);
    if (value) {
        const std::string compact = kelvra::dump_compact(*value);
        auto again = kelvra::parse_strict_json(compact);
        if (!again || *again != *value) __builtin_trap();
    }
    kelvra::StrictJsonOptions options;
    options.max_depth = 8;
    options.repeated_key = [](const kelvra::JsonKeyPlace& place, const std::string& key) {
        if (place.depth == 1 && !key.empty() && key[0] == 'k') return kelvra::RepeatedKey::kRefused;
        return kelvra::RepeatedKey::kKept;
    };
    auto ordered = kelvra::parse_strict_ordered_json(text, options);
    if (ordered) (void)kelvra::dump_pretty(*ordered);
    return 0;
}
