// Stored manifests are read back from a folder that programs outside the Core
// can write: any bytes must answer a manifest or an error, and a manifest the
// reader and validator accept must survive its own stored form unchanged,
// with the same evidence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checkpoint/checkpoint_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = kelvra::parse_checkpoint_manifest(text);
    if (!manifest) return 0;
    (void)kelvra::normalize_checkpoint_relative_path(text);
    if (!kelvra::validate_checkpoint_manifest(*manifest)) return 0;

    const std::string stored = kelvra::checkpoint_manifest_document(*manifest);
    auto again = kelvra::parse_checkpoint_manifest(stored);
    if (!again || !(*again == *manifest)) std::abort();
    if (kelvra::checkpoint_manifest_document(*again) != stored) std::abort();
    auto evidence = kelvra::compute_checkpoint_evidence(manifest->material);
    auto evidence_again = kelvra::compute_checkpoint_evidence(again->material);
    if (!evidence || !evidence_again || *evidence != *evidence_again) std::abort();
    return 0;
}
