/*
 * Fixes which texts the strict JSON parsers accept, how their refusals read, and that the JSON
 * writers agree with each other. Most tests are tables of texts run through parse_strict_json,
 * some also through parse_strict_ordered_json, with StrictJsonOptions setting the depth limit and
 * the treatment of repeated keys. On the writing side dump_compact is the reference that
 * JsonObjectText and append_json_string must match byte for byte. The last test reads enum-like
 * values from parsed documents.
 */
#include "protocol/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kelvra {
namespace {

TEST(StrictJson, RefusesWhatLenientParsersAccept) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{\"a\":1}", true},
        {"  [1, 2]\n", true},
        {"\xEF\xBB\xBF{}", false},             // byte-order mark
        {"{\"a\":1,\"a\":2}", false},          // duplicate key
        {"{\"a\":{\"b\":1,\"b\":1}}", false},  // nested duplicate
        {"{}{}", false},                       // two values
        {"{\"a\":\"\xC3\x28\"}", false},       // invalid UTF-8
        {"", false},
        {"[1,]", false},
    };
    for (const auto& c : cases) {
        // Each text goes through both parsers, so neither can become more lenient than the other
        // unnoticed.
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.ok) << c.text;
        EXPECT_EQ(parse_strict_ordered_json(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(StrictJson, DuplicateKeysCanBeAllowed) {
    StrictJsonOptions options;
    // With the check off the last value wins, so "a" reads as 2.
    options.refuse_duplicate_keys = false;
    auto value = parse_strict_json("{\"a\":1,\"a\":2}", options);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["a"], 2);
}

TEST(StrictJson, DepthLimit) {
    StrictJsonOptions options;
    // The limit counts open brackets, and the number inside adds no level: [[[1]]] is exactly 3
    // deep and passes, one more pair is refused.
    options.max_depth = 3;
    EXPECT_TRUE(parse_strict_json("[[[1]]]", options).has_value());
    auto deep = parse_strict_json("[[[[1]]]]", options);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "nesting deeper than 3");
}

// The class depends on how the number is written as well as on its value. 18446744073709551615 is
// the largest 64-bit value, and one more still parses but falls outside. -0, 1.0 and 1e3 fall
// outside too, although their values are whole and not negative.
TEST(StrictJson, UnsignedIntegerClass) {
    struct Case {
        std::string text;
        bool is_unsigned;
    };
    const Case cases[] = {
        {"0", true},
        {"5", true},
        {"18446744073709551615", true},
        {"18446744073709551616", false},
        {"-0", false},
        {"-1", false},
        {"1.0", false},
        {"1e3", false},
        {"2.5", false},
        {"\"5\"", false},
    };
    for (const auto& c : cases) {
        auto value = parse_strict_json(c.text);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(is_unsigned_integer(*value), c.is_unsigned) << c.text;
    }
}

TEST(StrictJson, ObjectTextReadsAsTheDumpedDocument) {
    // Strings of every kind the escaper treats apart.
    constexpr char kControls[] = "nul \0, tab \t, line\nfeed, \x1f, del \x7f";
    const std::string texts[] = {
        "",
        "plain text 123",
        "quote \" and backslash \\",
        std::string(kControls, sizeof kControls - 1),
        "città, ＋, 😀",
        "bad \xFF\xC3 utf-8",
    };
    for (const std::string& text : texts) {
        const std::array<std::string_view, 3> list = {"a", text, "z"};
        std::string out;
        // The members are added in ascending key order because the writer refuses any other, and
        // nlohmann::json keeps its keys sorted, so both texts can be equal. The text given to raw
        // is already compact, as the dump would write it.
        JsonObjectText(out)
            .boolean("admitted", false)
            .raw("config", R"({"k":1})")
            .strings("list", list)
            .number("max", UINT64_MAX)
            .string("name", text)
            .close();
        const nlohmann::json document = {{"admitted", false},
                                         {"config", {{"k", 1}}},
                                         {"list", {"a", text, "z"}},
                                         {"max", UINT64_MAX},
                                         {"name", text}};
        EXPECT_EQ(out, dump_compact(document)) << text;
        std::string alone;
        append_json_string(alone, text);
        EXPECT_EQ(alone, dump_compact(nlohmann::json(text))) << text;
    }
    // The order is checked in the call that adds the member, so the throw comes at once and not in
    // close().
    std::string out;
    JsonObjectText writer(out);
    writer.number("b", 1);
    EXPECT_THROW(writer.number("a", 2), std::logic_error);
    EXPECT_THROW(writer.number("b", 2), std::logic_error);  // a repeat is out of order too
}

// 0xFF cannot occur in UTF-8, and nlohmann's dump throws on it by default; here it must become
// U+FFFD, the bytes EF BF BD. The literals are split before the b because a hex escape takes in
// every hex digit that follows.
TEST(StrictJson, WriterNeverThrowsOnInvalidUtf8) {
    nlohmann::json value = {{"name", std::string("a\xFF"
                                                 "b")}};
    EXPECT_EQ(dump_compact(value),
              "{\"name\":\"a\xEF\xBF\xBD"
              "b\"}");
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

TEST(StrictJson, DuplicateCheckCanBeLimitedToChosenKeys) {
    StrictJsonOptions options;
    // The callback replaces the plain refusal of every repeat: two "other" members pass here,
    // though default options refuse any repeated key. Depth 1 is the outermost object, so "known"
    // repeated inside "nested" passes as well.
    options.repeated_key = [](const JsonKeyPlace& place, const std::string& key) {
        return place.depth == 1 && key == "known" ? RepeatedKey::kRefused : RepeatedKey::kKept;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"known":1,"known":2})", false},
        {R"({"other":1,"other":2})", true},
        {R"({"nested":{"known":1,"known":2}})", true},
        {R"({"known":1,"nested":{"known":1}})", true},
    };
    for (const auto& c : cases) {
        auto value = parse_strict_ordered_json(c.text, options);
        EXPECT_EQ(value.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(value.error(), "duplicate key \"known\"");
        }
    }
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

TEST(StrictJson, RepeatedKeysAreJudgedByTheirPlace) {
    // Refuse repeats among the outermost members, note them in the object
    // under "notes", keep them anywhere else.
    std::vector<std::string> noted;
    StrictJsonOptions options;
    options.repeated_key = [](const JsonKeyPlace& place, const std::string&) {
        if (place.depth == 1) return RepeatedKey::kRefused;
        // Arrays count as levels: in [{"notes":{"k":1,"k":2}}] the inner object is at depth 3, so
        // its repeat is kept without a note.
        if (place.depth == 2 && place.parent_key != nullptr && *place.parent_key == "notes") {
            return RepeatedKey::kNoted;
        }
        return RepeatedKey::kKept;
    };
    options.noted_repeats = &noted;
    struct Case {
        std::string text;
        std::string error;  // empty when accepted
        std::vector<std::string> noted;
    };
    // Each repeat after the first occurrence is noted once: "k" three times under "notes" gives
    // two entries, while the repeat under "x" gives none.
    const Case cases[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\"", {}},
        {R"({"notes":{"k":1,"j":2,"k":3,"k":4},"x":{"k":1,"k":2}})", "", {"k", "k"}},
        // The parent is the key the object is the value of, not a sibling's.
        {R"({"notes":1,"x":{"k":1,"k":2}})", "", {}},
        {R"({"notes":[{"k":1,"k":2}]})", "", {}},
        {R"([{"notes":{"k":1,"k":2}}])", "", {}},
        {R"({"y":{"notes":{"k":1,"k":2}}})", "", {}},
        // Past the few keys compared in a row, repeats are still found.
        {R"({"notes":{"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,)"
         R"("k":0,"l":0,"m":0,"n":0,"o":0,"p":0,"q":0,"r":0,"a":1,"r":1}})",
         "",
         {"a", "r"}},
    };
    for (const auto& c : cases) {
        // One vector serves all cases, so keys noted in an earlier case must not carry over into
        // the comparison.
        noted.clear();
        auto value = parse_strict_json(c.text, options);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a parsed value.
            EXPECT_TRUE(value.has_value()) << c.text << ": " << value.error();
        } else {
            ASSERT_FALSE(value.has_value()) << c.text;
            EXPECT_EQ(value.error(), c.error) << c.text;
        }
        EXPECT_EQ(noted, c.noted) << c.text;
    }
}

// A variant is given either as its name or as an object whose single member has that name and the
// value null; the result is the index in kNames, so "WRITE" gives 1. Case matters, and the name is
// judged before the value: {"X":1} is refused for the unknown name, not for the 1.
TEST(StrictJson, UnitVariantsReadAsNameOrSingleNullMember) {
    constexpr std::array<std::string_view, 2> kNames = {"READ", "WRITE"};
    const std::string expected = "one of `READ`, `WRITE`";
    struct Case {
        const char* json;
        std::string result;  // the index, or the refusal
    };
    const Case cases[] = {
        {R"("WRITE")", "1"},
        {R"({"READ":null})", "0"},
        {R"("read")", "unknown variant `read`, expected " + expected},
        {R"({"X":null})", "unknown variant `X`, expected " + expected},
        {R"({"X":1})", "unknown variant `X`, expected " + expected},
        {R"({"READ":1})", "invalid type: integer `1`, expected unit"},
        {R"({"READ":null,"WRITE":null})", "invalid value: map, expected map with a single key"},
        {"-0", "invalid type: integer `-0`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_strict_json(c.json);
        ASSERT_TRUE(parsed.has_value()) << c.json;
        auto index = json_read::read_unit_variant(*parsed, kNames);
        EXPECT_EQ(index ? std::to_string(*index) : index.error(), c.result) << c.json;
    }
}

}  // namespace
}  // namespace kelvra
