// The journal reads its own plain lines with a fast reader and everything
// else with the strict reader. For any line both must agree: the same
// verdict and the same record. A line the canonical verifier vouches for must
// read the same way, pass the material rules, and be its own material.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/audit_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto fast = kelvra::parse_audit_record(line);
    auto strict = kelvra::parse_audit_record_strict(line);
    if (fast.has_value() != strict.has_value()) __builtin_trap();
    if (fast) {
        if (!(fast->material == strict->material) || fast->recordHash != strict->recordHash)
            __builtin_trap();
        (void)kelvra::validate_audit_material(fast->material);
        (void)kelvra::audit_record_json(*fast);
    }
    kelvra::CanonicalAuditLine canonical;
    if (kelvra::read_canonical_audit_line(line, canonical)) {
        if (!fast || !kelvra::validate_audit_material(fast->material) ||
            fast->material.sequence != canonical.sequence ||
            fast->material.previousHash != canonical.previousHash ||
            fast->recordHash != canonical.recordHash ||
            kelvra::audit_material_json(fast->material) != std::string(canonical.material) + "}")
            __builtin_trap();
    }
    return 0;
}
