#include "protocol/text.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace kelvra {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("  abc \n"), "abc");
    EXPECT_EQ(trim_unicode("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode(" \t "), "");
    // Edges of every kind, for the copy and the view alike.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"x", "x"},
        {"x\x0B", "x"},
        {"\x0Cx", "x"},
        {"\rx\r", "x"},
        {"\x1Fx\x7F", "\x1Fx\x7F"},  // control characters that are not white space
        {"x\xC2\x85", "x"},          // next line
        {"\xE2\x80\x8Ax y", "x y"},  // hair space
        {"x \xFF", "x \xFF"},        // ill-formed end
        {"\xFF x", "\xFF x"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_unicode(text), trimmed) << text;
        EXPECT_EQ(trim_unicode_view(text), trimmed) << text;
    }
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA8"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // cut short
    EXPECT_EQ(to_valid_utf8("a\xFF"), "a\xEF\xBF\xBD");
    // Runs of ASCII are taken eight bytes at a time: a bad or cut sequence
    // is found at every offset around and inside such runs.
    for (std::size_t before = 0; before <= 17; ++before) {
        for (std::size_t after = 0; after <= 9; ++after) {
            const std::string head(before, 'a');
            const std::string tail(after, 'b');
            EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA8" + tail)) << before << "/" << after;
            EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail)) << before << "/" << after;
            EXPECT_FALSE(is_valid_utf8(head + "\xC3" + tail)) << before << "/" << after;
            EXPECT_FALSE(is_valid_utf8(head + tail + "\xE2\x82")) << before << "/" << after;
        }
    }
}

TEST(Text, PathComponentsSkipEmptyPartsAndDotsOnRequest) {
    using Parts = std::vector<std::string_view>;
    const struct {
        std::string_view path;
        Parts plain;
        Parts without_dots;
    } cases[] = {
        {"", {}, {}},
        {"/", {}, {}},
        {"/a//b/", {"a", "b"}, {"a", "b"}},
        {"a/./b", {"a", ".", "b"}, {"a", "b"}},
        {"./..", {".", ".."}, {".."}},
        {"//x", {"x"}, {"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_components(c.path), c.plain) << c.path;
        EXPECT_EQ(path_components(c.path, true), c.without_dots) << c.path;
    }
}

TEST(Text, ConstantTimeEqualComparesWholeLength) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace kelvra
