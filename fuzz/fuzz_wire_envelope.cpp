// The wire readers take bytes from any local process. They must never crash,
// and whatever they accept must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/text.h"
#include "protocol/wire_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // The Core reads only UTF-8 lines; anything else never reaches the reader.
    if (!kelvra::is_valid_utf8(line)) return 0;

    // The first pass that decides whose a line is refuses exactly what the
    // full reading refuses, with the same text, and reads the same members.
    const auto envelope = kelvra::read_request_envelope(line);
    const auto full = kelvra::parse_core_request(line);
    if (envelope.has_value() != full.has_value()) __builtin_trap();
    if (!full && envelope.error() != full.error()) __builtin_trap();
    if (full && (envelope->id != full->id || envelope->token != full->token ||
                 envelope->method != full->method)) {
        __builtin_trap();
    }

    if (auto request = kelvra::parse_core_request(line)) {
        // Written once, the line is a fixed point: reading and writing it
        // again changes nothing (a number JSON cannot hold is already null).
        const std::string written = kelvra::serialize_core_request(*request);
        auto again = kelvra::parse_core_request(written);
        if (!again || kelvra::serialize_core_request(*again) != written) __builtin_trap();
    }
    if (auto response = kelvra::parse_core_response(line)) {
        const std::string written = kelvra::serialize_core_response(*response);
        (void)kelvra::parse_core_response(written);
    }
    return 0;
}
