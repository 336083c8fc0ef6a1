// Lexical normalisation never leaves its root: a normalised relative path
// holds no "..", "." or empty component, so joined to any root its
// components start with the root's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/grant_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto normal = kelvra::normalize_lexical_path(text);
    if (!normal) return 0;
    const std::string& n = *normal;
    const bool absolute = !text.empty() && text.front() == '/';
    if (absolute != (!n.empty() && n.front() == '/')) std::abort();

    // No component may be empty, "." or "..".
    std::size_t pos = absolute ? 1 : 0;
    while (pos < n.size()) {
        std::size_t slash = n.find('/', pos);
        if (slash == std::string::npos) slash = n.size();
        const std::string_view component(n.data() + pos, slash - pos);
        if (component.empty() || component == "." || component == "..") std::abort();
        pos = slash + 1;
    }
    // Normalising again changes nothing.
    auto twice = kelvra::normalize_lexical_path(n);
    if (!twice || *twice != n) std::abort();

    if (!absolute) {
        const std::string root = "/fuzz/root";
        const std::string joined = n.empty() ? root : root + "/" + n;
        if (!kelvra::path_within(root, joined)) std::abort();
        if (!n.empty() && kelvra::relative_path_text(root, joined) != n) std::abort();
    }
    return 0;
}
