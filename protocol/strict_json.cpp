#include "protocol/strict_json.h"

#include <set>
#include <vector>

namespace kelvra {
namespace {

template <class Json>
class StrictSax {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    StrictSax(Json& root, const StrictJsonOptions& options)
        : dom_(root, false), options_(options) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(string_t& k) {
        const bool checked =
            options_.refuse_duplicate_keys &&
            (!options_.duplicate_key_checked || options_.duplicate_key_checked(depth_, k));
        if (checked && !keys_.back().insert(k).second) {
            error_ = "duplicate key \"" + k + "\"";
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_array(n);
    }
    bool end_array() {
        keys_.pop_back();
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    bool enter() {
        if (++depth_ > options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth);
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const StrictJsonOptions& options_;
    std::vector<std::set<std::string>> keys_;
    std::size_t depth_ = 0;
    std::string error_;
};

template <class Json>
TextResult<Json> parse_with(std::string_view text, const StrictJsonOptions& options) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return text_error("byte-order mark is not allowed");
    }
    Json root;
    StrictSax<Json> sax(root, options);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                             true);
    } catch (const std::exception& ex) {
        return text_error(ex.what());
    }
    if (!ok) {
        return text_error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return root;
}

template <class Json>
std::string dump_safe(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TextResult<nlohmann::json> parse_strict_json(std::string_view text,
                                             const StrictJsonOptions& options) {
    return parse_with<nlohmann::json>(text, options);
}

TextResult<nlohmann::ordered_json> parse_strict_ordered_json(std::string_view text,
                                                             const StrictJsonOptions& options) {
    return parse_with<nlohmann::ordered_json>(text, options);
}

std::string dump_compact(const nlohmann::json& value) {
    return dump_safe(value, -1);
}
std::string dump_compact(const nlohmann::ordered_json& value) {
    return dump_safe(value, -1);
}
std::string dump_pretty(const nlohmann::json& value) {
    return dump_safe(value, 2);
}
std::string dump_pretty(const nlohmann::ordered_json& value) {
    return dump_safe(value, 2);
}

}  // namespace kelvra

namespace kelvra::json_read {

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            // "-0" arrives as a signed zero; name it as written.
            return "integer `" + (n == 0 ? std::string("-0") : std::to_string(n)) + "`";
        }
        case nlohmann::json::value_t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case nlohmann::json::value_t::string:
            return "string " + dump_compact(value);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
    return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view text, std::string_view expected) {
    return "unknown variant `" + std::string(text) + "`, expected " + std::string(expected);
}

TextResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                        std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return text_error(invalid_value(value, expected));
        return n;
    }
    if (value.is_number_integer()) return text_error(invalid_value(value, expected));
    return text_error(invalid_type(value, expected));
}

TextResult<std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return text_error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

TextResult<bool> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return text_error(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

TextResult<std::vector<std::string>> read_string_list(const nlohmann::json& value) {
    if (!value.is_array()) return text_error(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return text_error(invalid_type(element, "a string"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace kelvra::json_read
