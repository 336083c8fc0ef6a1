/*
 * Turns JSON text into nlohmann values under stricter rules than the library's own, writes JSON
 * text back out, and reads single values with error texts that name what was found and what was
 * expected. A parse first refuses a byte-order mark, then lets the library's SAX parser drive a
 * handler that checks depth and repeated keys before passing each event on to the DOM builder. The
 * handler stops the parse by returning false and keeps the reason as text. Writing goes either
 * through the library's dump or through an append-only object writer whose keys must arrive in
 * ascending order. The readers convert nothing: a value of another JSON type is an error.
 */
#include "protocol/strict_json.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "protocol/text.h"

namespace kelvra {
namespace {

// The keys one open object has given so far. A few keys are compared in a
// row (no allocation once the storage is warm); past that a hash set keeps
// a huge object linear.
class KeySeen {
  public:
    // The strings in `listed_` stay allocated and are merely uncounted, so entries at or past
    // `count_` are stale and must not be compared. `many_` must really be emptied, because
    // `repeated` takes an empty set as the sign that the list has not been copied over yet.
    void reset() {
        count_ = 0;
        last_ = nullptr;
        if (!many_.empty()) many_.clear();
    }
    // Records `key`; true when the object gave it before.
    bool repeated(const std::string& key) {
        // `count_` stops at kListed and stays there, which sends every later key of the object to
        // the hash set.
        if (count_ < kListed) {
            for (std::size_t i = 0; i < count_; ++i) {
                if (listed_[i] == key) {
                    last_ = &listed_[i];
                    return true;
                }
            }
            if (listed_.size() == count_) {
                // Reserving the full list up front means it never reallocates, so `last_` may
                // point at one of its elements.
                if (listed_.empty()) listed_.reserve(kListed);
                listed_.emplace_back();
            }
            listed_[count_] = key;
            last_ = &listed_[count_++];
            return false;
        }
        // The 17th different key finds the set empty and first copies in the 16 listed ones;
        // without that, a repeat of an early key would go unnoticed.
        if (many_.empty()) many_.insert(listed_.begin(), listed_.end());
        const auto [it, inserted] = many_.insert(key);
        // Elements of an unordered_set keep their address when it rehashes, so this pointer
        // outlives later inserts. It is set for a repeated key too, since that key's value is read
        // next.
        last_ = &*it;
        return !inserted;
    }
    // The key given last, whose value is being read; null before the first.
    const std::string* last() const { return last_; }

  private:
    static constexpr std::size_t kListed = 16;
    std::vector<std::string> listed_;
    std::size_t count_ = 0;
    std::unordered_set<std::string> many_;
    const std::string* last_ = nullptr;
};

// Checks come before forwarding, so the DOM builder never sees an object, array or key that was
// refused. `depth_` rises in `enter` and falls at each closing bracket; both must stay paired for
// the frame index to be right.
template <class Json>
class StrictSax {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // The `false` keeps the DOM builder from throwing on parse errors. The options are held by
    // reference and must outlive the handler.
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
        if (!enter(true)) return false;
        return dom_.start_object(n);
    }
    bool key(string_t& k) {
        // The option is tested first because no frames exist when it is off, and indexing them
        // would be out of bounds. An accepted repeat is still forwarded, and the builder then
        // overwrites the earlier value, so the last one wins.
        if (options_.refuse_duplicate_keys && frames_[depth_ - 1].keys.repeated(k) &&
            !accept_repeat(k)) {
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter(false)) return false;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The text is copied because the exception belongs to the parser; a reason recorded
        // earlier is not replaced.
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    struct Frame {
        bool object = false;
        KeySeen keys;  // only while duplicates are looked for
    };

    // Opens one level for an object or array; the outermost value counts as depth 1. With a
    // `max_depth` of 2, "[[" passes and a third "[" is refused before anything is built for it.
    bool enter(bool object) {
        if (++depth_ > options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth) +
                     std::string(options_.depth_unit);
            return false;
        }
        if (!options_.refuse_duplicate_keys) return true;
        // Frames stay allocated when their value closes, so the next sibling
        // reuses their storage.
        if (frames_.size() < depth_) frames_.emplace_back();
        Frame& frame = frames_[depth_ - 1];
        frame.object = object;
        // A reused frame still holds the keys of an earlier sibling, which would otherwise count
        // as repeats here. An array leaves them in place, since its `object` flag already keeps
        // `accept_repeat` from reading them.
        if (object) frame.keys.reset();
        return true;
    }

    // Decides on a key the current object has already given; without a callback every repeat is
    // refused. In {"a":{"b":1,"b":2}} the second "b" is asked about with depth 2 and parent "a".
    // In [{"b":1,"b":2}] the depth is also 2, but the parent is null because the enclosing value
    // is an array.
    bool accept_repeat(const std::string& k) {
        RepeatedKey rule = RepeatedKey::kRefused;
        if (options_.repeated_key) {
            const std::string* parent = nullptr;
            if (depth_ >= 2 && frames_[depth_ - 2].object) parent = frames_[depth_ - 2].keys.last();
            rule = options_.repeated_key(JsonKeyPlace{depth_, parent}, k);
        }
        switch (rule) {
            case RepeatedKey::kRefused:
                error_ = "duplicate key \"" + k + "\"";
                return false;
            case RepeatedKey::kNoted:
                // The list is optional, and a key given three times is added twice.
                if (options_.noted_repeats != nullptr) options_.noted_repeats->push_back(k);
                return true;
            case RepeatedKey::kKept:
                return true;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const StrictJsonOptions& options_;
    std::vector<Frame> frames_;  // the first `depth_` are the open values
    std::size_t depth_ = 0;
    std::string error_;
};

template <class Json>
TextResult<Json> parse_with(std::string_view text, const StrictJsonOptions& options) {
    // The library's parser skips a leading UTF-8 byte-order mark by itself, so it has to be
    // refused before parsing starts.
    if (auto refused = refuse_byte_order_mark(text); !refused)
        return std::unexpected(refused.error());
    Json root;
    StrictSax<Json> sax(root, options);
    bool ok = false;
    try {
        // The final `true` asks for strict parsing: anything but whitespace after the first value
        // is an error.
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                             true);
    } catch (const std::exception& ex) {
        // Whatever the parser, the builder or the repeated-key callback throws as a std::exception
        // becomes an error text here.
        return text_error(ex.what());
    }
    if (!ok) {
        // A partly built `root` is dropped on failure. The fixed text covers a stop for which the
        // handler recorded no reason.
        return text_error(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return root;
}

template <class Json>
std::string dump_safe(const Json& value, int indent) {
    // With the default error handler, dump throws on a string that is not valid UTF-8; `replace`
    // writes replacement characters instead. Other non-ASCII text is left unescaped, and an indent
    // of -1 puts everything on one line.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

TextResult<void> refuse_byte_order_mark(std::string_view text) {
    // The casts matter where plain char is signed: the byte 0xEF would then be negative and never
    // equal the constant. Text shorter than three bytes passes and is left to the parser.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return text_error("byte-order mark is not allowed");
    }
    return {};
}

TextResult<nlohmann::json> parse_strict_json(std::string_view text,
                                             const StrictJsonOptions& options) {
    return parse_with<nlohmann::json>(text, options);
}

// Members keep the order of the document here, whereas plain nlohmann::json sorts them by key.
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
std::string dump_pretty(const nlohmann::ordered_json& value) {
    return dump_safe(value, 2);
}

// Appends `text` as a quoted JSON string. `text` must not view into `out`, which may reallocate
// while it grows.
void append_json_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 is repaired first, with the replacement characters the
    // dump writes; then only the quote, the backslash and the controls below
    // 0x20 are escaped, as the dump does.
    bool ascii = true;
    // Pure ASCII is valid UTF-8 already, so this cheap pass spares most strings the full
    // validation.
    for (const char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
    // Declared outside the block because `text` may view it until the end of the function.
    std::string repaired;
    if (!ascii && !is_valid_utf8(text)) {
        repaired = to_valid_utf8(text);
        text = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Plain bytes are copied in runs rather than singly. For a"b the quote at index 1 flushes
        // "a", sets `run` to 2 and adds the escape; the "b" follows after the loop.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    // If the last byte was escaped, `run` equals the size and this appends nothing.
    out.append(text.substr(run));
    out.push_back('"');
}

// Keys must rise strictly in byte order, so "b" after "a" is fine, while "a" after "b" or a second
// "a" throws before anything is written. That rules out duplicates without storing earlier keys.
// The name is written unescaped, so it must contain nothing that JSON would escape.
void JsonObjectText::key(std::string_view name) {
    if (!first_ && !(last_key_ < name)) {
        throw std::logic_error("JSON key `" + std::string(name) + "` out of order");
    }
    if (!first_) out_ += ',';
    first_ = false;
    last_key_ = name;
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

JsonObjectText& JsonObjectText::string(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
    return *this;
}

JsonObjectText& JsonObjectText::number(std::string_view name, uint64_t value) {
    key(name);
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room. No
    // terminator is written, hence the append up to `end`.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

JsonObjectText& JsonObjectText::boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

// The text goes in unchecked, so the caller must pass exactly one complete JSON value.
JsonObjectText& JsonObjectText::raw(std::string_view name, std::string_view json_text) {
    key(name);
    out_ += json_text;
    return *this;
}

JsonObjectText& JsonObjectText::strings(std::string_view name,
                                        std::span<const std::string_view> values) {
    key(name);
    out_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out_ += ',';
        append_json_string(out_, values[i]);
    }
    out_ += ']';
    return *this;
}

}  // namespace kelvra

namespace kelvra::json_read {

// Names a value for an error text: scalars are shown with their content, arrays and objects by
// kind alone, so a large container cannot swell the message.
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
            // The dump keeps the short form, 1.5, where std::to_string would give 1.500000.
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

std::string one_of(std::span<const std::string_view> names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out.append(names[i]);
        out += '`';
    }
    return out;
}

// Answers an integer from 0 to `max`. With a `max` of 255, both 256 and -1 are an invalid value,
// the right type but out of range, while 1.0 is an invalid type because it is stored as a float.
TextResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                        std::string_view expected) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return text_error(invalid_value(value, expected));
        return n;
    }
    // is_number_integer is also true for unsigned values, so this test only works after the
    // unsigned branch has returned.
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

// The first element that is not a string fails the whole list, and the error describes that
// element; an empty array gives an empty list.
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

// Accepts a name either as a string or as an object with that name as its one key and null as its
// value, and answers the name's index in `names`. With names "a" and "b", both "b" and {"b":null}
// give 1, while {"b":3} is an invalid type, expected unit.
TextResult<std::size_t> read_unit_variant(const nlohmann::json& value,
                                          std::span<const std::string_view> names) {
    const auto index_of = [&](const std::string& name) -> TextResult<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return text_error(unknown_variant(name, one_of(names)));
    };
    if (value.is_string()) return index_of(value.get_ref<const std::string&>());
    if (!value.is_object()) return text_error(invalid_type(value, "string or map"));
    // The member count is judged before any key is looked at.
    if (value.size() != 1) return text_error(invalid_value(value, "map with a single key"));
    const auto member = value.begin();
    auto index = index_of(member.key());
    // An unknown name is reported ahead of a wrong member value, because the value is examined
    // only once the name was found.
    if (index && !member.value().is_null()) {
        return text_error(invalid_type(member.value(), "unit"));
    }
    return index;
}

}  // namespace kelvra::json_read
