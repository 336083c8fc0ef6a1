/*
 * Wraps OpenSSL's digests and the kernel's getrandom, and builds random UUIDs on top. Hash results
 * leave as hexadecimal text, while `random_bytes` answers raw bytes. The UUID routines form a
 * chain, hyphenated from simple from `random_bytes`, and a failure of the random source passes up
 * it unchanged.
 */
#include "protocol/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

#include "protocol/text.h"

namespace kelvra {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalising ends the context's digest, so no `update` may follow either.
std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

TextResult<std::string> random_bytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `done` until `count` bytes are there. A count of 0 makes no call and answers an
    // empty string.
    while (done < count) {
        const ssize_t n = getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return text_error("random source failed: " + system_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Overwrites six of the 128 random bits: the high half of byte 6 becomes 4 (0xAB turns into 0x4B),
// and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
TextResult<std::string> new_uuid_v4_simple() {
    auto bytes = random_bytes(16);
    if (!bytes) return std::unexpected(bytes.error());
    (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0F) | 0x40);
    (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3F) | 0x80);
    return hex_lower(*bytes);
}

TextResult<std::string> new_uuid_v4_hyphenated() {
    auto simple = new_uuid_v4_simple();
    if (!simple) return simple;
    const std::string& s = *simple;
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
           "-" + s.substr(20);
}

}  // namespace kelvra
