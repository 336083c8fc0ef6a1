/*
 * Reads one line of JSON into a request or response and writes such lines back out, each ended by
 * a newline. A request line has two independent readers: read_request_envelope streams over the
 * text and keeps three strings, while parse_core_request builds the whole document and hands over
 * `params` too. Both word their refusals alike, and no state outlives a call, so neither needs the
 * other to have run first. Responses are filled by the small builder functions, written by
 * serialize_core_response and read back by parse_core_response. Readers return a refusal as text;
 * the writers return plain strings.
 */
#include "protocol/wire_protocol.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "protocol/strict_json.h"

namespace kelvra {
namespace {

using Json = nlohmann::json;

// The order matters: EnvelopeSax uses a key's position here as its index, so `take(0)`, `take(1)`
// and `take(2)` mean id, token and method. `params` must stay last, because the first three
// positions are the ones with a text slot.
constexpr std::array<std::string_view, 4> kRequestKeys = {"id", "token", "method", "params"};
constexpr std::array<std::string_view, 4> kResponseKeys = {"id", "ok", "result", "error"};
constexpr std::array<std::string_view, 2> kErrorKeys = {"code", "message"};

// Which members of which objects may not be repeated. The envelope's own keys
// are watched at the outermost level; `nested_key` names the one member whose
// object value has watched keys as well (the response's `error`). Every other
// repeated key keeps its last value, like any other skipped member.
struct DuplicateRules {
    std::span<const std::string_view> top_keys;
    std::string_view nested_key;
    std::span<const std::string_view> nested_keys;
    // The one member whose object value's repeated keys are noted (not
    // refused): the request's `params`, for methods whose reader refuses them.
    std::string_view noted_key = {};

    // Decides by position, not by name alone. With the request's rules, a second `id` at depth 1
    // is refused, `{"params":{"a":1,"a":2}}` notes `a` (depth 2, parent `params`), and the same
    // repeat one object further down is kept. An object inside an outermost array has no parent
    // key, so its repeats are kept as well.
    RepeatedKey operator()(const JsonKeyPlace& place, const std::string& key) const {
        const auto watched = [&](std::span<const std::string_view> keys) {
            return std::find(keys.begin(), keys.end(), key) != keys.end() ? RepeatedKey::kRefused
                                                                          : RepeatedKey::kKept;
        };
        if (place.depth == 1 && place.parent_key == nullptr) return watched(top_keys);
        if (place.depth != 2 || place.parent_key == nullptr) return RepeatedKey::kKept;
        // An empty name here or in `noted_key` means the rule is not in use. JSON allows `""` as a
        // key, so without the emptiness checks a member of that name would match an unused rule.
        if (!nested_key.empty() && *place.parent_key == nested_key) return watched(nested_keys);
        if (!noted_key.empty() && *place.parent_key == noted_key) return RepeatedKey::kNoted;
        return RepeatedKey::kKept;
    }
};

TextResult<Json> parse_envelope(std::string_view line, const DuplicateRules& rules,
                                std::vector<std::string>* noted_repeats = nullptr) {
    StrictJsonOptions options;
    options.max_depth = kMaxWireDepth;
    options.depth_unit = " levels";  // the envelope names its limit in levels
    // Passed by reference, so `rules` has to live until the parse below returns; it does, as the
    // caller owns it for the whole call.
    options.repeated_key = std::cref(rules);
    options.noted_repeats = noted_repeats;
    return parse_strict_json(line, options);
}

// The member when present; JSON null is returned as-is (callers decide what
// null means for them).
const Json* member(const Json& object, std::string_view key) {
    // The pointer borrows from `object` and is good only while that document lives and is not
    // changed.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// `what` names the object in the message: "error" and "code" give `error member "code" must be a
// string`. A member holding null counts as the wrong kind, not as missing.
TextResult<std::string> required_string(const Json& object, std::string_view what,
                                        std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return text_error(std::string(what) + " is missing the member \"" + std::string(key) +
                          "\"");
    }
    if (!value->is_string()) {
        return text_error(std::string(what) + " member \"" + std::string(key) +
                          "\" must be a string");
    }
    return value->get<std::string>();
}

// The first pass over a request line: the whole text is checked as the full
// reader checks it (syntax, nesting, the envelope's keys given twice), but
// only the root object's `id`, `token` and `method` are kept, and only when
// they are strings.
class EnvelopeSax {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return member_value(); }
    bool boolean(bool) { return member_value(); }
    bool number_integer(number_integer_t) { return member_value(); }
    bool number_unsigned(number_unsigned_t) { return member_value(); }
    bool number_float(number_float_t, const string_t&) { return member_value(); }
    bool binary(binary_t&) { return member_value(); }
    bool string(string_t& value) {
        // Must come before member_value(), which clears `current_`. Moving from `value` is allowed
        // because the parser hands it over as a mutable string. The depth test keeps out strings
        // nested inside a watched member.
        if (depth_ == 1 && current_ < kKept) strings_[current_] = std::move(value);
        return member_value();
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) root_object_ = true;
        return enter();
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_object() {
        --depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    // Matches names of the root object only. An unknown name sets `current_` to 4, so its value is
    // dropped. Returning false stops the parser, and the caller then picks the reason up from
    // error().
    bool key(string_t& key) {
        if (depth_ != 1) return true;
        const auto found = std::find(kRequestKeys.begin(), kRequestKeys.end(), key);
        current_ = static_cast<std::size_t>(found - kRequestKeys.begin());
        if (current_ == kRequestKeys.size()) return true;
        if (present_[current_]) {
            error_ = "duplicate key \"" + key + "\"";
            return false;
        }
        present_[current_] = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }
    bool root_object() const { return root_object_; }
    // The member's text when it was given as a string; nullopt when absent;
    // an error text when it was given as another kind of value.
    TextResult<std::string> take(std::size_t index) {
        // `index` must be below kKept, since `strings_` has no slot for `params`. An absent member
        // is an error here, not an empty result. The text is moved out, so take each index once.
        const std::string_view key = kRequestKeys[index];
        if (!present_[index]) {
            return text_error("request is missing the member \"" + std::string(key) + "\"");
        }
        if (!strings_[index]) {
            return text_error("request member \"" + std::string(key) + "\" must be a string");
        }
        return std::move(*strings_[index]);
    }

  private:
    // Members kept as text: id, token, method (not params).
    static constexpr std::size_t kKept = 3;

    // A value at depth 1 uses up the key before it. Without this reset, the strings of a root
    // array or a later value could be filed under an old key.
    bool member_value() {
        if (depth_ == 1) current_ = kRequestKeys.size();
        return true;
    }
    bool enter() {
        (void)member_value();
        // member_value() has to run before the depth grows, while a container is still seen as a
        // value of the root. For `{"id":["x"]}` this clears `current_` at depth 1, and "x" then
        // arrives at depth 2 and is ignored. The root counts as level 1, and a container exactly
        // at the limit is accepted.
        if (++depth_ > kMaxWireDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxWireDepth) + " levels";
            return false;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool root_object_ = false;
    // Index in kRequestKeys of the key whose value comes next; the array's size, 4, means no
    // watched key.
    std::size_t current_ = kRequestKeys.size();
    std::array<bool, 4> present_{};
    // An empty slot whose `present_` flag is set means the member was given as something other
    // than a string, which is how take() chooses between its two messages.
    std::array<std::optional<std::string>, kKept> strings_{};
    std::string error_;
};

}  // namespace

// `params` is checked for syntax and depth but not built, and keys repeated inside it go
// unreported; parse_core_request is the one that lists them.
TextResult<RequestEnvelope> read_request_envelope(std::string_view line) {
    if (auto refused = refuse_byte_order_mark(line); !refused)
        return std::unexpected(refused.error());
    EnvelopeSax sax;
    bool ok = false;
    try {
        // The final `true` makes the parser refuse anything but white space after the value.
        ok = Json::sax_parse(line.begin(), line.end(), &sax, Json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return text_error(ex.what());
    }
    if (!ok) return text_error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    // Needed because `[1]` or `"x"` is valid JSON and parses without error.
    if (!sax.root_object()) return text_error("request must be a JSON object");
    RequestEnvelope envelope;
    // Taken in a fixed order, so the first faulty member is the one named: `{}` reports `id`, as
    // parse_core_request does.
    auto id = sax.take(0);
    if (!id) return std::unexpected(id.error());
    auto token = sax.take(1);
    if (!token) return std::unexpected(token.error());
    auto method = sax.take(2);
    if (!method) return std::unexpected(method.error());
    envelope.id = std::move(*id);
    envelope.token = std::move(*token);
    envelope.method = std::move(*method);
    return envelope;
}

CoreResponse error_response(std::string id, std::string code, std::string message) {
    CoreResponse response;
    response.id = std::move(id);
    response.ok = false;
    response.error = CoreError{std::move(code), std::move(message)};
    return response;
}

CoreResponse success_response(std::string id, nlohmann::json result) {
    CoreResponse response;
    response.id = std::move(id);
    response.ok = true;
    response.result = std::move(result);
    return response;
}

// `result_text` must already be one JSON value without line breaks, as it is later copied
// unchanged into the line.
CoreResponse success_text_response(std::string id, std::string result_text) {
    return CoreResponse{.id = std::move(id),
                        .ok = true,
                        .result = std::nullopt,
                        .error = std::nullopt,
                        .result_text = std::move(result_text)};
}

TextResult<CoreRequest> parse_core_request(std::string_view line) {
    // The two empty fields switch the nested rule off. As `params` itself may not be given twice,
    // the noted keys belong to the single value that is kept.
    const DuplicateRules rules{kRequestKeys, {}, {}, "params"};
    std::vector<std::string> repeated_params;
    auto parsed = parse_envelope(line, rules, &repeated_params);
    if (!parsed) return std::unexpected(parsed.error());
    Json& root = *parsed;
    if (!root.is_object()) return text_error("request must be a JSON object");

    CoreRequest request;
    auto id = required_string(root, "request", "id");
    if (!id) return std::unexpected(id.error());
    auto token = required_string(root, "request", "token");
    if (!token) return std::unexpected(token.error());
    auto method = required_string(root, "request", "method");
    if (!method) return std::unexpected(method.error());
    request.id = std::move(*id);
    request.token = std::move(*token);
    request.method = std::move(*method);
    // `params` is optional and may be of any kind, null included; when it is absent the request
    // keeps its default. The value is moved out of `root`, which is not read afterwards.
    if (auto it = root.find("params"); it != root.end()) {
        request.params = std::move(*it);
        if (request.params.is_object()) request.repeated_param_keys = std::move(repeated_params);
    }
    return request;
}

// `ok` is not compared with the other members: `ok` false without an `error` is accepted and
// leaves `error` unset, so test it before use.
TextResult<CoreResponse> parse_core_response(std::string_view line) {
    const DuplicateRules rules{kResponseKeys, "error", kErrorKeys};
    auto parsed = parse_envelope(line, rules);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& root = *parsed;
    if (!root.is_object()) return text_error("response must be a JSON object");

    CoreResponse response;
    auto id = required_string(root, "response", "id");
    if (!id) return std::unexpected(id.error());
    response.id = std::move(*id);

    const Json* ok = member(root, "ok");
    if (ok == nullptr) return text_error("response is missing the member \"ok\"");
    if (!ok->is_boolean()) return text_error("response member \"ok\" must be a boolean");
    response.ok = ok->get<bool>();

    // Null and absent both leave `result` unset. A success written with `"result":null` therefore
    // reads back without a result.
    if (const Json* result = member(root, "result"); result != nullptr && !result->is_null()) {
        response.result = *result;
    }
    // Null counts as no error; any other value must be an object with both strings, even when `ok`
    // is true.
    if (const Json* error = member(root, "error"); error != nullptr && !error->is_null()) {
        if (!error->is_object()) return text_error("response member \"error\" must be an object");
        auto code = required_string(*error, "error", "code");
        if (!code) return std::unexpected(code.error());
        auto message = required_string(*error, "error", "message");
        if (!message) return std::unexpected(message.error());
        response.error = CoreError{std::move(*code), std::move(*message)};
    }
    return response;
}

// Strings have their control characters escaped and compact JSON has no line breaks, so the
// newline at the end is the only one in the text.
std::string serialize_core_request(const CoreRequest& request) {
    std::string out = "{\"id\":";
    append_json_string(out, request.id);
    out += ",\"token\":";
    append_json_string(out, request.token);
    out += ",\"method\":";
    append_json_string(out, request.method);
    out += ",\"params\":";
    out += dump_compact(request.params);
    out += "}\n";
    return out;
}

// `ok` alone selects the form: an error set on a success, or a result set on a failure, is not
// written.
std::string serialize_core_response(const CoreResponse& response) {
    std::string out = "{\"id\":";
    append_json_string(out, response.id);
    if (response.ok) {
        out += ",\"ok\":true,\"result\":";
        // `result_text` wins over `result` when both are set.
        if (response.result_text) {
            out += *response.result_text;
        } else {
            out += response.result ? dump_compact(*response.result) : std::string("null");
        }
    } else {
        // Keeps the `error` object complete when none was set, as parse_core_response requires
        // both strings in it.
        const CoreError fallback{"INTERNAL_ERROR", "response carried no error"};
        const CoreError& error = response.error ? *response.error : fallback;
        out += ",\"ok\":false,\"error\":{\"code\":";
        append_json_string(out, error.code);
        out += ",\"message\":";
        append_json_string(out, error.message);
        out += "}";
    }
    out += "}\n";
    return out;
}

}  // namespace kelvra
