// Grant documents arrive from the wire and from the store file: reading any
// bytes must answer a value or an error, and whatever was read must survive
// its own written forms unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/grant_store.h"
#include "guard/guard_evaluation.h"
#include "guard/workspace_grant.h"
#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kelvra::StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    auto value = kelvra::parse_strict_json(text, options);
    if (!value) return 0;

    if (auto grant = kelvra::parse_workspace_grant(*value)) {
        auto store_form =
            kelvra::parse_workspace_grant(kelvra::workspace_grant_to_store_value(*grant));
        auto wire_form = kelvra::parse_workspace_grant(kelvra::workspace_grant_to_value(*grant));
        if (!store_form || !wire_form) std::abort();
        // Strings read from parsed JSON are valid UTF-8, so nothing is replaced.
        if (!(*store_form == *grant) || !(*wire_form == *grant)) std::abort();
    }
    (void)kelvra::parse_guard_evaluation_request(*value);

    // The store loader, without migration (a legacy list would look at the
    // file system through validation; only the current form is exercised).
    if (value->is_object() && value->contains("records")) {
        if (auto loaded = kelvra::load_grant_store(*value, 1'800'000'000, kelvra::default_env())) {
            if (kelvra::validate_grant_store(loaded->document)) {
                const std::string written = kelvra::serialize_grant_store(loaded->document);
                auto again = kelvra::parse_strict_json(written, options);
                if (!again) std::abort();
                auto reloaded =
                    kelvra::load_grant_store(*again, 1'800'000'000, kelvra::default_env());
                if (!reloaded || !(reloaded->document == loaded->document)) std::abort();
            }
        }
    }
    return 0;
}
