/*
 * Follows an embedded asset from its key to the response a page receives. A keyed SipHash drives a
 * perfect hash that picks a slot, lookup confirms the key there and decodes the Brotli stream, and
 * serving resolves the request path, then adds a content type and, for HTML, a policy with script
 * hashes. The tests climb through roughly these layers in turn, so the earliest failure is usually
 * the one to look at first.
 */
#include "shell/embedded_assets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "asset_test_support.h"
#include "shell/application_context.h"

namespace kelvra::shell {
namespace {

using testing::TableFixture;

// The reference key is the bytes 00 to 0f in order, read as two little-endian words; byte 00 is
// therefore the lowest byte of the first word.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash24) {
    // Message i of the reference vectors is the bytes 0, 1, ..., i-1.
    struct Case {
        std::size_t length;
        std::uint64_t h1, h2;
    };
    // The lengths cover an empty message, a single byte, and 15 bytes, which is one full 8-byte
    // block and the longest possible tail of 7.
    for (Case c : {Case{0, 0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL},
                   Case{1, 0x44af996bd8c187daULL, 0x45fc229b11597634ULL},
                   Case{15, 0x11a8b03399e99354ULL, 0xd9c3cf970fec087eULL}}) {
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>(i);
        // The last two arguments are the compression and finalisation rounds. Left out, as in the
        // next test, they default to the 1-3 variant.
        SipHash128 wide = siphash128(message, kRefK0, kRefK1, 2, 4);
        EXPECT_EQ(wide.h1, c.h1) << c.length;
        EXPECT_EQ(wide.h2, c.h2) << c.length;
    }
}

TEST(SipHash, OneThreeDiffersFromTwoFourAndDependsOnEveryByte) {
    EXPECT_NE(siphash128("/index.html", 0, 7).h1, siphash128("/index.html", 0, 7, 2, 4).h1);
    EXPECT_NE(siphash128("/index.html", 0, 7).h1, siphash128("/index.htmm", 0, 7).h1);
    EXPECT_NE(siphash128("/index.html", 0, 7).h1, siphash128("/index.html", 0, 8).h1);
    // Lengths across the 8-byte block edge.
    std::set<std::uint64_t> seen;
    std::string text;
    // The text grows after each hash, so lengths 0 to 19 are covered, crossing block edges at 8
    // and 16.
    for (int i = 0; i < 20; ++i, text += 'a') seen.insert(siphash128(text, 0, 1).h1);
    EXPECT_EQ(seen.size(), 20u);
}

TEST(PerfectHash, EveryKeyOfManySetsLandsInItsOwnSlot) {
    // The counts sit around multiples of five because there is one displacement per five keys,
    // rounded up: 5 keys need 1, 6 need 2, 10 need 2 and 11 need 3.
    for (std::size_t count : {1u, 2u, 5u, 6u, 9u, 10u, 11u, 40u}) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < count; ++i)
            keys.push_back("/asset-" + std::to_string(i) + ".css");
        auto layout = build_perfect_hash(keys, 99);
        ASSERT_TRUE(layout) << count;
        EXPECT_EQ(layout->displacements.size(), (count + 4) / 5) << count;
        std::set<std::size_t> slots;
        for (std::size_t i = 0; i < count; ++i) {
            auto slot = perfect_hash_slot(keys[i], layout->hash_key, layout->displacements.data(),
                                          layout->displacements.size(), count);
            ASSERT_TRUE(slot);
            EXPECT_EQ(*slot, layout->slot_of_key[i]);
            slots.insert(*slot);
        }
        // As many distinct slots as keys means that no two keys collide.
        EXPECT_EQ(slots.size(), count);
    }
}

TEST(PerfectHash, AMapWithoutDisplacementsFindsNothing) {
    EXPECT_FALSE(perfect_hash_slot("/index.html", 1, nullptr, 0, 3));
}

TEST(AssetLookup, FindsEachAssetAndNothingElse) {
    TableFixture fixture({{"/index.html", "<html>page</html>"},
                          {"/app.js", "console.log(1);"},
                          {"/styles.css", "body{}"},
                          {"/theme/gold.css", "a{}"},
                          {"/integration-registry.json", "{}"},
                          {"/assets/icon.svg", "<svg/>"}});
    const auto& table = fixture.table();
    EXPECT_EQ(lookup_asset(table, "/index.html"), "<html>page</html>");
    EXPECT_EQ(lookup_asset(table, "/theme/gold.css"), "a{}");
    // A perfect hash gives some slot for an unknown key too, so these miss only because the stored
    // key is compared in full. `/app.j` and `/app.jss` would expose a comparison that stops at the
    // shorter length. Lookup adds no leading slash; resolving paths is left to serving.
    for (std::string_view absent :
         {"/", "", "index.html", "/INDEX.HTML", "/app.j", "/app.jss", "/theme/", "/missing"}) {
        EXPECT_FALSE(lookup_asset(table, absent)) << absent;
    }
    auto listed = list_assets(table);
    EXPECT_EQ(listed.size(), 6u);
    for (const auto& [key, stored] : listed) {
        EXPECT_NE(stored, lookup_asset(table, key).value_or(""));  // still compressed
    }
}

TEST(AssetLookup, AStreamThatDoesNotDecodeReadsAsAbsent) {
    TableFixture fixture(
        testing::Files{{"/index.html", "<html>page</html>"}, {"/app.js", "let a = 1;"}});
    std::string stored = testing::brotli("let a = 1;");
    // Without its last byte the stream is unfinished, and that must count as a failure even if
    // some output was already produced.
    fixture.corrupt("/app.js", stored.substr(0, stored.size() - 1));
    EXPECT_FALSE(lookup_asset(fixture.table(), "/app.js"));
    fixture.corrupt("/app.js", "not brotli at all");
    EXPECT_FALSE(lookup_asset(fixture.table(), "/app.js"));
    fixture.corrupt("/app.js", stored + "x");  // bytes after the stream
    EXPECT_FALSE(lookup_asset(fixture.table(), "/app.js"));
    // And serving falls back to the page.
    auto served = serve_asset(fixture.table(), "/app.js", kContentSecurityPolicy);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, "/index.html");
}

TEST(Brotli, DecodesLargeContentAcrossManyPieces) {
    std::string plain;
    // The remainders run through 0 to 999 fifty times, which gives 194500 characters with the
    // commas. The largest product, 49999 * 7919 = 395942081, still fits in a 32-bit int.
    for (int i = 0; i < 50000; ++i) plain += std::to_string(i * 7919 % 1000) + ",";
    EXPECT_EQ(decode_brotli(testing::brotli(plain)), plain);
    // Empty content still compresses to a stream of at least one byte, so it decodes to an empty
    // string, whereas the empty input on the next line is no stream at all.
    EXPECT_EQ(decode_brotli(testing::brotli("")), "");
    EXPECT_FALSE(decode_brotli(""));
}

// An svg name wins even over PNG bytes, a known signature wins over a missing extension, and the
// extension decides after that. Whatever remains is `text/html`, including `dir.d/file`, whose dot
// belongs to the directory and not to the file name.
TEST(ContentType, FollowsNameForSvgThenSignatureThenExtension) {
    const std::string png = "\x89PNG\r\n\x1a\n....";
    struct Case {
        std::string path;
        std::string content;
        std::string type;
    } cases[] = {
        {"assets/kelvra-ai-icon.svg", "<svg/>", "image/svg+xml"},
        {"assets/x.SVG", png, "image/svg+xml"},
        {"assets/kelvra-ai-icon.png", png, "image/png"},
        {"assets/no-extension", png, "image/png"},
        {"styles.css", "body{}", "text/css"},
        {"app.js", "let a;", "text/javascript"},
        {"integration-registry.json", "{}", "application/json"},
        {"index.html", "<html>", "text/html"},
        {"favicon.ico", "abc", "image/vnd.microsoft.icon"},
        {"chat", "<html>", "text/html"},
        {"file.unknownext", "abc", "text/html"},
        {"dir.d/file", "abc", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.path, c.content), c.type) << c.path;
}

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
    EXPECT_EQ(percent_decode_path("/app%2ejs"), "/app.js");
    EXPECT_EQ(percent_decode_path("/app%2Ejs"), "/app.js");
    // An escape without two hex digits is kept as it stands, so malformed input neither fails nor
    // loses characters.
    EXPECT_EQ(percent_decode_path("/a%zzb"), "/a%zzb");
    EXPECT_EQ(percent_decode_path("/a%2"), "/a%2");
    EXPECT_EQ(percent_decode_path("/%C3%A8"), "/\xC3\xA8");
    // The byte FF cannot occur in UTF-8, so it becomes the replacement character U+FFFD, encoded
    // as EF BF BD. The pair C3 A8 above is valid and stays.
    EXPECT_EQ(percent_decode_path("/%FF"), "/\xEF\xBF\xBD");
}

TEST(Policy, AddsScriptHashesToScriptSrcAndStyleHashesToStyleSrc) {
    const CspHash script{CspHashKind::Script, "'sha256-AAAA'"};
    const CspHash style{CspHashKind::Style, "'sha256-BBBB'"};
    std::vector<CspHash> hashes{script};
    EXPECT_EQ(content_security_policy_with_hashes(kContentSecurityPolicy, hashes),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' 'sha256-AAAA'; connect-src 'self' http://127.0.0.1:* "
              "ws://127.0.0.1:*");
    // The repeated script hash appears once in the result. Directives missing from the policy are
    // added with 'self' in front, because a directive of its own replaces `default-src` for that
    // kind and would otherwise shut out the app's own files.
    std::vector<CspHash> both{script, style, script};
    EXPECT_EQ(
        content_security_policy_with_hashes("default-src 'self'", both),
        "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self' 'sha256-BBBB'");
    EXPECT_EQ(content_security_policy_with_hashes(kContentSecurityPolicy, {}),
              std::string(kContentSecurityPolicy));
}

class ServeAsset : public ::testing::Test {
  protected:
    // The second argument holds hashes that apply to every page, the third those of `/index.html`
    // alone. The nested index and the `.html` file give the path rules below something to find
    // besides exact keys.
    TableFixture fixture{{{"/index.html", "<!doctype html><title>x</title>"},
                          {"/app.js", "console.log(1);"},
                          {"/styles.css", "body{}"},
                          {"/theme/parlavo-gold-theme.css", ".gold{}"},
                          {"/docs/index.html", "<p>docs</p>"},
                          {"/about.html", "<p>about</p>"},
                          {"/assets/kelvra-ai-icon.png", "\x89PNG\r\n\x1a\nrest"},
                          {"/assets/kelvra-ai-icon.svg", "<svg/>"}},
                         {{CspHashKind::Script, "'sha256-APPJS'"}},
                         {{CspHashKind::Script, "'sha256-INLINE'"}}};
};

// Escapes are decoded and a trailing slash dropped before matching. A request can match a key
// exactly, with `.html` added, or as a directory with `index.html` in it; `/about` and `/docs`
// show the last two. Anything else, such as `/chat` or a path with `..`, gets the main page. The
// policy goes with the HTML results and not with scripts, styles or images.
TEST_F(ServeAsset, ResolvesPathsAsThePageExpects) {
    struct Case {
        std::string request;
        std::string key;
        std::string type;
        bool has_policy;
    } cases[] = {
        {"/", "/index.html", "text/html", true},
        {"", "/index.html", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/app.js", "/app.js", "text/javascript", false},
        {"/app%2ejs", "/app.js", "text/javascript", false},
        {"/theme/parlavo-gold-theme.css/", "/theme/parlavo-gold-theme.css", "text/css", false},
        {"/chat", "/index.html", "text/html", true},
        {"/about", "/about.html", "text/html", true},
        {"/docs", "/docs/index.html", "text/html", true},
        {"/docs/", "/docs/index.html", "text/html", true},
        {"/assets/kelvra-ai-icon.png", "/assets/kelvra-ai-icon.png", "image/png", false},
        {"/assets/kelvra-ai-icon.svg", "/assets/kelvra-ai-icon.svg", "image/svg+xml", false},
        {"/../../etc/passwd", "/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(fixture.table(), c.request, kContentSecurityPolicy);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        EXPECT_EQ(served->csp.has_value(), c.has_policy) << c.request;
    }
}

TEST_F(ServeAsset, PolicyOfThePageListsTheScriptHashesGlobalThenOwn) {
    auto served = serve_asset(fixture.table(), "/", kContentSecurityPolicy);
    ASSERT_TRUE(served && served->csp);
    // The semicolon in the searched text matters: it shows that no further source follows the two
    // hashes.
    EXPECT_NE(served->csp->find("script-src 'self' 'sha256-APPJS' 'sha256-INLINE';"),
              std::string::npos)
        << *served->csp;
    auto other = serve_asset(fixture.table(), "/about", kContentSecurityPolicy);
    ASSERT_TRUE(other && other->csp);
    // Here the directive ends right after the global hash, so the inline hash of `/index.html` has
    // not reached another page.
    EXPECT_NE(other->csp->find("script-src 'self' 'sha256-APPJS';"), std::string::npos)
        << *other->csp;
    auto hashes = page_csp_hashes(fixture.table(), "/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0].source, "'sha256-APPJS'");
    // A page without an entry of its own still gets the global hash.
    EXPECT_EQ(page_csp_hashes(fixture.table(), "/nothing").size(), 1u);
}

TEST(ServeAssetWithoutPage, FailsWithThePath) {
    // With no `/index.html` in the table the final fallback has nothing to return, so the request
    // fails. The error names the path without its leading slash.
    TableFixture fixture(testing::Files{{"/app.js", "x"}});
    auto served = serve_asset(fixture.table(), "/chat", kContentSecurityPolicy);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "asset not found: chat");
}

}  // namespace
}  // namespace kelvra::shell
