#pragma once
// The loopback wire format shared by the Core, its command-line client and the
// desktop program: one compact JSON line each way per connection.
//
// Envelopes keep their declared member order on the wire (`id`, `token`,
// `method`, `params`; `id`, `ok`, `result` | `error`; `code`, `message`).
// Results are `nlohmann::json`, whose objects go out with their keys in
// ascending byte order at every level.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra {

// The longest request line the Core reads and the longest reply a client
// reads, line feed included.
inline constexpr std::size_t kMaxWireLineBytes = 1048576;
// Values inside a request or reply may nest this many levels deep.
inline constexpr std::size_t kMaxWireDepth = 128;
// The id of a response to a request that could not be read.
inline constexpr std::string_view kUnknownRequestId = "unknown";

struct CoreRequest {
    std::string id;
    std::string token;
    std::string method;
    nlohmann::json params;  // null when the request had no `params`
    // Keys that the text gave more than once among the members of an object
    // `params` (every occurrence after the first, in text order); `params` holds the last
    // value. Readers that refuse a repeated key judge by this.
    std::vector<std::string> repeated_param_keys = {};
};

struct CoreResponse {
    std::string id;
    bool ok = false;
    std::optional<nlohmann::json> result;  // present exactly when ok
    std::optional<CoreError> error;        // present exactly when !ok
    // The result as compact JSON text when the Core's method wrote it
    // itself; it then stands in for `result`, which is absent. Only the
    // Core's answers carry it; a parsed reply never does.
    std::optional<std::string> result_text;
};

// A failed response carrying the request's id.
CoreResponse error_response(std::string id, std::string code, std::string message);
// A successful response; a JSON null result is still a present result.
CoreResponse success_response(std::string id, nlohmann::json result);
// A successful response whose result is given as its compact JSON text.
CoreResponse success_text_response(std::string id, std::string result_text);

// Reads one request line (the trailing line feed may be included) by the
// request reading rules: exactly one object followed only by JSON white
// space; `id`, `token` and `method` required strings; any of the four keys
// given twice refused; other keys skipped however often they occur; at most
// 128 levels of nesting. The error text describes the fault.
[[nodiscard]] TextResult<CoreRequest> parse_core_request(std::string_view line);

// What a request line says about itself without its `params`: enough to
// tell whose it is before anything is spent on the rest.
struct RequestEnvelope {
    std::string id;
    std::string token;
    std::string method;
};

// Reads one request line by the same rules as `parse_core_request`, and
// refuses exactly the lines it refuses with the same text, but keeps only
// `id`, `token` and `method`: nothing is built for `params` or any other
// member, so a line costs one pass over its bytes and no memory beyond them.
[[nodiscard]] TextResult<RequestEnvelope> read_request_envelope(std::string_view line);

// Reads one reply line by the response reading rules: `id` (string) and `ok`
// (boolean) required; `result` and `error` optional with null counting as
// absent; `error` needs string `code` and `message`; any of these keys given
// twice refused at either level; other keys skipped.
[[nodiscard]] TextResult<CoreResponse> parse_core_response(std::string_view line);

// Compact one-line forms, each followed by exactly one line feed. They never
// fail: text that is not UTF-8 is written with replacement characters.
std::string serialize_core_request(const CoreRequest& request);
std::string serialize_core_response(const CoreResponse& response);

}  // namespace kelvra
