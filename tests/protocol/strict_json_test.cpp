#include "protocol/strict_json.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.ok) << c.text;
        EXPECT_EQ(parse_strict_ordered_json(c.text).has_value(), c.ok) << c.text;
    }
}

TEST(StrictJson, DuplicateKeysCanBeAllowed) {
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    auto value = parse_strict_json("{\"a\":1,\"a\":2}", options);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["a"], 2);
}

TEST(StrictJson, DepthLimit) {
    StrictJsonOptions options;
    options.max_depth = 3;
    EXPECT_TRUE(parse_strict_json("[[[1]]]", options).has_value());
    auto deep = parse_strict_json("[[[[1]]]]", options);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "nesting deeper than 3");
}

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
    options.duplicate_key_checked = [](std::size_t depth, const std::string& key) {
        return depth == 1 && key == "known";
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
