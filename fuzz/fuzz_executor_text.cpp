// The executor's readers of outside text: the session identifier parser, the
// search's line splitter, lower-caser and preview cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "executor/context_text.h"
#include "executor/executor_session.h"
#include "protocol/text.h"

namespace {

bool is_canonical_session_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Every accepted identifier comes back in one canonical form, which is
    // itself accepted unchanged, as is its 32-digit form.
    if (auto id = kelvra::parse_executor_session_id(text)) {
        if (!is_canonical_session_id(*id)) std::abort();
        auto again = kelvra::parse_executor_session_id(*id);
        if (!again || *again != *id) std::abort();
        std::string simple;
        for (char c : *id) {
            if (c != '-') simple.push_back(c);
        }
        auto compact = kelvra::parse_executor_session_id(simple);
        if (!compact || *compact != *id) std::abort();
    }
    (void)kelvra::check_session_task_id(text);

    // One line per line feed, plus a last line without one; no line holds a
    // line feed, and a line ends in CR only when two CRs stood before the LF.
    const auto lines = kelvra::split_search_lines(text);
    std::size_t feeds = 0;
    for (char c : text) feeds += c == '\n';
    const std::size_t expected = feeds + ((!text.empty() && text.back() != '\n') ? 1 : 0);
    if (lines.size() != expected) std::abort();
    for (std::string_view line : lines) {
        if (line.find('\n') != std::string_view::npos) std::abort();
    }

    if (!kelvra::is_valid_utf8(text)) return 0;
    const std::string lowered = kelvra::unicode_lower(text);
    if (!kelvra::is_valid_utf8(lowered)) std::abort();
    std::string scratch;
    for (std::string_view line : lines) {
        if (!kelvra::line_contains_lowered(line, kelvra::unicode_lower(line), scratch))
            std::abort();
        const std::string_view preview =
            kelvra::utf8_prefix(line, kelvra::kSearchPreviewCodePoints);
        if (line.substr(0, preview.size()) != preview || !kelvra::is_valid_utf8(preview)) {
            std::abort();
        }
    }
    return 0;
}
