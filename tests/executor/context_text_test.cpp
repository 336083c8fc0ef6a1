// Line splitting, full Unicode lower-casing and previews of the search.

#include "executor/context_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra {
namespace {

TEST(SearchLines, LineFeedEndsALineAndOnlyACarriageReturnBeforeIt) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\n", {"a\rb"}},
        {"a\r", {"a\r"}},
        {"a\r\r\n", {"a\r"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        {"a\n\nb\n\n", {"a", "", "b", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_search_lines(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(SearchLowerCase, FullMappingsOfTheRootLocale) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"TODO", "todo"},
        {"ToDo 42!", "todo 42!"},
        {"\xC3\x84PFEL", "\xC3\xA4pfel"},                          // Ä
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot above
        {"\xE2\x84\xAA", "k"},                                     // Kelvin sign -> k
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s -> ß
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
        {"I", "i"},                                                // not the Turkish dotless i
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(SearchLowerCase, MatchesAcrossCaseAndMappedLetters) {
    std::string scratch;
    EXPECT_TRUE(line_contains_lowered("// fix the todolist", "todo", scratch));
    EXPECT_TRUE(line_contains_lowered("// FIX the ToDoList", unicode_lower("TODO"), scratch));
    EXPECT_TRUE(line_contains_lowered("100 \xE2\x84\xAA", "k", scratch)) << "Kelvin sign";
    EXPECT_TRUE(
        line_contains_lowered("\xC4\xB0STANBUL", unicode_lower("\xC4\xB0stanbul"), scratch));
    EXPECT_FALSE(line_contains_lowered("todo", "todos", scratch));
    EXPECT_FALSE(line_contains_lowered("", "a", scratch));
}

TEST(SearchPreview, CutAtCodePointsNotBytes) {
    EXPECT_EQ(utf8_prefix("abc", 240), "abc");
    EXPECT_EQ(utf8_prefix(std::string(300, 'x'), 240), std::string(240, 'x'));
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";  // €
    std::string expected;
    for (int i = 0; i < 240; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(utf8_prefix(wide, 240), expected);
    std::string exact;
    for (int i = 0; i < 240; ++i) exact += "\xF0\x9F\x98\x80";  // four-byte code points
    EXPECT_EQ(utf8_prefix(exact, 240), exact);
    EXPECT_EQ(utf8_prefix(exact + "a", 240), exact);
    EXPECT_EQ(utf8_prefix("", 240), "");
}

}  // namespace
}  // namespace kelvra
