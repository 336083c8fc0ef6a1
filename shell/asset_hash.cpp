/*
 * Gives each key of a fixed set a slot of its own in a table without gaps. The builder groups keys
 * into buckets by hash and searches for one displacement pair per bucket that sends its keys to
 * free slots; a lookup hashes the key, reads its bucket's pair and computes the slot. Both sides
 * share key_hashes and slot_for, so a change to either invalidates existing tables. A key outside
 * the set also gets a slot, so a caller must compare the stored key.
 */
#include "shell/asset_hash.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace kelvra::shell {
namespace {

// b must lie between 1 and 63, as a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Gives the same value on any host byte order and needs no alignment: bytes 01 02 become 0x0201. n
// may be 0 to 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    return value;
}

SipState sip_absorb(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c) {
    SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
               0x7465646279746573ULL ^ k1};
    s.v1 ^= 0xee;  // the 128-bit output mode starts from a different state
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m = load_le(p + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < c; ++r) s.round();
        s.v0 ^= m;
    }
    // The final word is absorbed even for empty input. For 19 bytes, two full words come first,
    // then the length 0x13 sits in the top byte above the 3 left over.
    std::uint64_t last = (std::uint64_t{bytes.size()} & 0xff) << 56;
    last |= load_le(p + full, bytes.size() - full);
    s.v3 ^= last;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= last;
    return s;
}

}  // namespace

SipHash128 siphash128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    SipState s = sip_absorb(bytes, k0, k1, c);
    s.v2 ^= 0xee;
    for (int r = 0; r < d; ++r) s.round();
    SipHash128 out;
    out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    // The second half continues from the state behind the first, changed here before more rounds.
    s.v1 ^= 0xdd;
    for (int r = 0; r < d; ++r) s.round();
    out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

namespace {

struct KeyHashes {
    std::uint32_t g, f1, f2;
};

KeyHashes key_hashes(std::string_view key, std::uint64_t hash_key) {
    SipHash128 h = siphash128(key, 0, hash_key);
    return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
            static_cast<std::uint32_t>(h.h2)};
}

// d1 changes the distances between a bucket's keys and d2 shifts them together. With f1 = 7, f2 =
// 4, d1 = 2, d2 = 3 and 10 entries, 3 + 14 + 4 = 21 gives slot 1.
std::uint32_t slot_for(const KeyHashes& h, Displacement d, std::size_t entry_count) {
    std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps in 32 bits by design
    return static_cast<std::uint32_t>(mixed % entry_count);
}

}  // namespace

std::optional<std::size_t> perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                                             const Displacement* displacements,
                                             std::size_t displacement_count,
                                             std::size_t entry_count) {
    if (displacement_count == 0 || entry_count == 0) return std::nullopt;
    KeyHashes h = key_hashes(key, hash_key);
    Displacement d = displacements[h.g % displacement_count];
    return slot_for(h, d, entry_count);
}

// Fails when some bucket fits nowhere. Equal keys share bucket and slot under every pair, so they
// always fail.
std::optional<PerfectHashLayout> build_perfect_hash_with_key(const std::vector<std::string>& keys,
                                                             std::uint64_t hash_key) {
    const std::size_t n = keys.size();
    PerfectHashLayout layout;
    layout.hash_key = hash_key;
    if (n == 0) return layout;
    // Rounds up: 10 keys make 2 buckets, 11 make 3.
    const std::size_t bucket_count = (n + 4) / 5;
    std::vector<KeyHashes> hashes;
    hashes.reserve(n);
    for (const auto& key : keys) hashes.push_back(key_hashes(key, hash_key));

    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Large buckets need several free slots at once, so they go first while the table is empty.
    // The stable sort keeps ties in index order, and so the result reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    layout.displacements.assign(bucket_count, Displacement{});
    layout.slot_of_key.assign(n, 0);
    std::vector<bool> taken(n, false);
    for (std::size_t bucket : order) {
        const auto& members = buckets[bucket];
        if (members.empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::size_t> slots;
                bool clash = false;
                for (std::size_t member : members) {
                    std::size_t slot = slot_for(hashes[member], {d1, d2}, n);
                    // A slot may be held by an earlier bucket or by a member just tried. taken
                    // changes only once the whole bucket fits, so a failed pair leaves nothing to
                    // undo.
                    if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        clash = true;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (clash) continue;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    taken[slots[k]] = true;
                    layout.slot_of_key[members[k]] = slots[k];
                }
                layout.displacements[bucket] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return layout;
}

std::optional<PerfectHashLayout> build_perfect_hash(const std::vector<std::string>& keys,
                                                    std::uint64_t first_hash_key) {
    // A fixed sequence of candidate keys keeps the build reproducible.
    std::uint64_t candidate = first_hash_key;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (auto layout = build_perfect_hash_with_key(keys, candidate)) return layout;
        // Wraps in 64 bits; each candidate depends only on the one before.
        candidate = candidate * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return std::nullopt;
}

}  // namespace kelvra::shell
