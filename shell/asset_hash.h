#pragma once
// The perfect-hash scheme of the embedded asset table, shared by the build
// step that makes the table and the program that reads it. Plain C++ only:
// the asset generator is a host tool that links no GUI library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::shell {

struct SipHash128 {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
};

// SipHash with `c` compression and `d` finalization rounds in the 128-bit
// output mode of the reference; keys k0 and k1 as 64-bit little-endian words.
SipHash128 siphash128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c = 1,
                      int d = 3);

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// Slot of `key` in a map with `entry_count` slots, or nullopt for a map with
// no displacement pairs or no entries. First key 0, second `hash_key`.
std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                                             const Displacement* displacements,
                                             std::size_t displacement_count,
                                             std::size_t entry_count);

struct PerfectHashLayout {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    // slot_of_key[i] is the slot of keys[i].
    std::vector<std::size_t> slot_of_key;
};

// Buckets: one per five keys or part of five (at least one). Tries hash keys
// from a fixed sequence starting at `first_hash_key` so a build is
// reproducible. Keys must be unique.
std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys,
                                                    std::uint64_t first_hash_key);
// The same with a given hash key (for a second map sharing the first's key).
std::optional<PerfectHashLayout> build_perfect_hash_with_key(const std::vector<std::string>& keys,
                                                             std::uint64_t hash_key);

}  // namespace kelvra::shell
