// Line splitting, full Unicode lower-casing and previews of the search.

#include "executor/context_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra {
namespace {

// A line feed closes a line and does not open another, so "a\n" is one line, while "\n" is one
// empty line and the empty text has none. Only one carriage return belongs to the line end:
// "a\r\r\n" keeps the first.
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

// Offsets 0 to 8 put each ASCII byte, NUL included, at every position within a group of eight. The
// tail holds the neighbours of the letter range, '@' and '[', which must stay as they are.
TEST(SearchLowerCase, EveryAsciiByteAtEveryOffset) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    for (std::size_t offset = 0; offset < 9; ++offset) {
        const std::string text = std::string(offset, 'Q') + all + "@Z[";
        std::string expected = text;
        for (char& c : expected) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        EXPECT_EQ(unicode_lower(text), expected) << offset;
    }
}

// Only the line is lowered by the call; the query has to arrive in lower case already. The scratch
// string is reused between calls, so what an earlier line left there must not affect the result.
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

// Whole-text matching must pick exactly the lines the line-by-line rule
// picks, hits that run over a line end included.
TEST(SearchLowerCase, WholeTextMatchingAgreesWithLineByLine) {
    // In "needl\needle" the escape is a line feed, so the lines are "needl" and "eedle" and
    // neither contains needle.
    const std::string texts[] = {
        "alpha\nBETA beta\r\ngamma",
        "ab\nab\nab\n",
        "xa\nbx\n",      // "a\nb" spans two lines
        "xa\r\nbx\r\n",  // and across CR LF
        "a\rb\n",        // a CR not before LF is text
        "\n\n\nneedle\n\n",
        "nEeDlE NEEDLE\nneedleneedle\nno\n",
        "needl\needle\n",
        "K 100 \xE2\x84\xAA\nkk\n",  // Kelvin sign: not ASCII, line by line
        "\xC3\x84pfel\n\xC3\xA4PFEL\nApfel",
        "",
    };
    // Queries with a line feed can match no line, since lines are stored without it. "a\r" matches
    // "a\rb\n" but not "xa\r\n", where the carriage return is part of the line end.
    const std::string queries[] = {"a",         "ab",           "a\nb", "a\r", "a\rb",
                                   "needle",    "needleneedle", "\n",   "k",   "\xC3\xA4pfel",
                                   "beta beta", "gamma",        "zz"};
    for (const std::string& text : texts) {
        const auto lines = split_search_lines(text);
        for (const std::string& query : queries) {
            // A limit of 1 makes the search stop at its first matching line; 100 is more than any
            // of these texts has lines.
            for (const std::size_t max : {std::size_t{1}, std::size_t{100}}) {
                std::string scratch;
                std::vector<std::size_t> expected;
                // The reference result: zero-based line indexes in ascending order, each line once
                // however many hits it has, and no more than max of them.
                for (std::size_t i = 0; i < lines.size() && expected.size() < max; ++i) {
                    if (line_contains_lowered(lines[i], query, scratch)) expected.push_back(i);
                }
                std::vector<std::size_t> found;
                find_matching_lines(text, lines, query, max, scratch, found);
                EXPECT_EQ(found, expected) << testing::PrintToString(text) << " / "
                                           << testing::PrintToString(query) << " / " << max;
            }
        }
    }
}

// The limit counts code points: 300 euro signs of three bytes are cut to 240 of them, 720 bytes.
// The 240 four-byte characters fit whole, and an "a" after them is the 241st code point and is
// dropped.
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
