#include "protocol/text.h"

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelvra {
namespace {

// Decodes one UTF-8 sequence at `pos`. Answers the code point and advances
// `pos`, or answers -1 and advances past the first byte when ill-formed.
long decode_one(std::string_view s, size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need = 0;
    long cp = 0;
    long min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return -1;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) {
            ++pos;
            return -1;
        }
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return -1;
    }
    pos += need + 1;
    return cp;
}

bool is_unicode_space(long cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Text is mostly ASCII: eight bytes without a high bit are eight
        // well-formed code points.
        while (bytes.size() - pos >= 8) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            pos += 8;
        }
        if (pos == bytes.size()) break;
        if (decode_one(bytes, pos) < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t start = pos;
        if (decode_one(bytes, pos) < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

std::string trim_unicode(std::string_view text) {
    return std::string(trim_unicode_view(text));
}

std::string_view trim_unicode_view(std::string_view text) {
    // Text that starts and ends with an ASCII character other than white
    // space has nothing to trim: such a byte is always a code point of its
    // own, never part of a longer sequence.
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && !is_unicode_space(b);
    };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
    // Walk forward over leading spaces.
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        const long cp = decode_one(text, next);
        if (cp < 0 || !is_unicode_space(cp)) break;
        begin = next;
    }
    // Find the end: the position after the last non-space code point.
    size_t end = begin;
    size_t pos = begin;
    while (pos < text.size()) {
        const long cp = decode_one(text, pos);
        if (cp < 0 || !is_unicode_space(cp)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0F];
    }
    return out;
}

bool is_lower_hex(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string system_error_text(int error_number) {
    std::array<char, 256> buffer{};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer.data(), buffer.size());
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

bool is_out_of_descriptors(int error_number) {
    return error_number == EMFILE || error_number == ENFILE;
}

std::vector<std::string_view> path_components(std::string_view path, bool skip_dot) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && !(skip_dot && part == ".")) out.push_back(part);
        start = end + 1;
    }
    return out;
}

}  // namespace kelvra
