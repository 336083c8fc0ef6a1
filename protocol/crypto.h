#pragma once
// SHA-256, HMAC-SHA-256 and the system's random source.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/core_error.h"

namespace kelvra {

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string finish_hex();  // may be called once

  private:
    void* ctx_;
};

// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Bytes from the operating system's random source.
[[nodiscard]] TextResult<std::string> random_bytes(std::size_t count);

// A random UUID version 4: 32 lower-case hexadecimal digits, or hyphenated
// 8-4-4-4-12. Answers an error text when the random source fails.
[[nodiscard]] TextResult<std::string> new_uuid_v4_simple();
[[nodiscard]] TextResult<std::string> new_uuid_v4_hyphenated();

}  // namespace kelvra
