/*
 * Checks the line format of Core requests and responses in both directions. Request lines go
 * through parse_core_request, whose tables fix what is refused and what is passed over, and
 * read_request_envelope is then held to the same outcome on the same kinds of line. The
 * serializers are compared with exact bytes, including the newline that ends each message, and a
 * serialized request is parsed back. Responses have a reading table of their own.
 */
#include "protocol/wire_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra {
namespace {

// A depth of 2 gives [[]]. A depth of 0 gives an empty string, which is not a JSON value, so
// callers pass at least 1.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(WireRequest, ReadsTheFourMembersInAnyOrder) {
    // The members stand in a different order from the one the serializer writes, and the line
    // still has its closing newline, which the reader must accept as white space.
    auto request =
        parse_core_request(R"({"params":{"b":1},"method":"core.health","token":"t","id":"r-1"})"
                           "\n");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->id, "r-1");
    EXPECT_EQ(request->token, "t");
    EXPECT_EQ(request->method, "core.health");
    EXPECT_EQ(request->params, nlohmann::json({{"b", 1}}));
}

TEST(WireRequest, MissingParamsMeansNull) {
    // Leaving out params is not an error, unlike leaving out the id or the token, and it reads as
    // JSON null.
    auto request = parse_core_request(R"({"id":"a","token":"t","method":"m"})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->params.is_null());
}

TEST(WireRequest, NotesKeysRepeatedAmongTheParamsMembers) {
    // `params` keeps the last value; the repeats are noted for readers that
    // refuse them. Repeats deeper down or outside `params` are not noted.
    auto request = parse_core_request(
        R"({"id":"a","token":"t","x":{"k":1,"k":2},"method":"m",)"
        R"("params":{"op":"force_push","w":{"g":1,"g":2},"op":"read","n":1,"op":"x"}})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->params["op"], "x");
    EXPECT_EQ(request->repeated_param_keys, (std::vector<std::string>{"op", "op"}));
    // When params is an array, the objects in it are elements and not params itself, so their
    // repeats are not noted.
    auto array =
        parse_core_request(R"({"id":"a","token":"t","method":"m","params":[{"k":1,"k":2}]})");
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(array->repeated_param_keys.empty());
}

TEST(WireRequest, RefusalTable) {
    struct Case {
        const char* name;
        std::string line;
        const char* fragment;  // expected in the reader's description
    };
    // A first params of null still counts as given, so a second one is refused as a repeat. In the
    // depth case the envelope object adds a level to the 128 arrays, which makes 129.
    const Case cases[] = {
        {"blank line", "   \n", ""},
        {"empty object", "{}", "\"id\""},
        {"no token", R"({"id":"a","method":"m"})", "\"token\""},
        {"id not a string", R"({"id":5,"token":"t","method":"m"})", "\"id\""},
        {"method null", R"({"id":"a","token":"t","method":null})", "\"method\""},
        {"array", R"([{"id":"a","token":"t","method":"m"}])", "object"},
        {"two objects", R"({"id":"a","token":"t","method":"m"}{"id":"b"})", ""},
        {"trailing garbage", R"({"id":"a","token":"t","method":"m"} x)", ""},
        {"params twice, first null",
         R"({"id":"a","token":"t","method":"m","params":null,"params":{}})",
         "duplicate key \"params\""},
        {"id twice", R"({"id":"a","id":"a","token":"t","method":"m"})", "duplicate key \"id\""},
        {"token twice", R"({"id":"a","token":"t","token":"t","method":"m"})", "duplicate"},
        {"method twice", R"({"id":"a","token":"t","method":"m","method":"m"})", "duplicate"},
        {"cut off", R"({"id":"a","token":"t","method":"m")", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"id\":\"a\",\"token\":\"t\",\"method\":\"m\"}", ""},
        {"too deep", R"({"id":"a","token":"t","method":"m","params":)" + nested_arrays(128) + "}",
         "nesting deeper than 128"},
    };
    for (const auto& c : cases) {
        auto request = parse_core_request(c.line);
        ASSERT_FALSE(request) << c.name;
        // An empty fragment is found in any text, so those cases require only the refusal and
        // leave its wording open.
        EXPECT_NE(request.error().find(c.fragment), std::string::npos)
            << c.name << ": " << request.error();
    }
}

TEST(WireRequest, AcceptanceTable) {
    // The reader checks the type of id, token and method, not their content, so empty strings
    // pass. Judging them is left to the caller.
    const std::string cases[] = {
        // Unknown keys are skipped however often they occur, whatever their type.
        R"({"v":1,"v":"x","v":[1,{"a":1,"a":2}],"id":"a","token":"t","method":"m"})",
        // Repeats inside params are not envelope keys.
        R"({"id":"a","token":"t","method":"m","params":{"id":1,"id":2,"params":3,"params":4}})",
        // Exactly 128 levels: the envelope object and 127 arrays.
        R"({"id":"a","token":"t","method":"m","params":)" + nested_arrays(127) + "}",
        " \t\r\n"
        R"({"id":"","token":"","method":""})"
        " \t\r\n",
    };
    for (const auto& line : cases) {
        auto request = parse_core_request(line);
        // Only the first 80 characters go into a failure message, as the nested line is much
        // longer.
        EXPECT_TRUE(request) << line.substr(0, 80) << ": " << request.error();
    }
}

// The first pass, which keeps only id, token and method, refuses exactly
// the lines the full reading refuses, with the same text, and reads the same
// three members from the others.
TEST(WireRequest, TheEnvelopeReadingAgreesWithTheFullReading) {
    const std::string lines[] = {
        "   \n",
        "{}",
        "",
        "5",
        "\"id\"",
        "null",
        R"({"id":"a","method":"m"})",
        R"({"id":5,"token":"t","method":"m"})",
        R"({"id":"a","token":["t"],"method":"m"})",
        R"({"id":"a","token":"t","method":{"m":1}})",
        R"({"id":"a","token":"t","method":null})",
        R"([{"id":"a","token":"t","method":"m"}])",
        R"({"id":"a","token":"t","method":"m"}{"id":"b"})",
        R"({"id":"a","token":"t","method":"m"} x)",
        R"({"id":"a","token":"t","method":"m","params":null,"params":{}})",
        R"({"id":"a","id":"a","token":"t","method":"m"})",
        R"({"params":{"id":1},"id":"a","token":"t","token":"u","method":"m"})",
        R"({"id":"a","token":"t","method":"m","method":"m"})",
        R"({"id":"a","token":"t","method":"m")",
        R"({"id":"a","token":"t","method":"m","params":[1,2,)",
        R"({"id":"a","token":"t","method":"m","params":"\ud800"})",
        R"({"id":"a\u00e9\n","token":"t","method":"m","params":[1.5e3,-0,18446744073709551616]})",
        "\xEF\xBB\xBF{\"id\":\"a\",\"token\":\"t\",\"method\":\"m\"}",
        R"({"id":"a","token":"t","method":"m","params":)" + nested_arrays(128) + "}",
        R"({"id":"a","token":"t","method":"m","params":)" + nested_arrays(127) + "}",
        R"({"v":1,"v":"x","v":[1,{"a":1,"a":2}],"id":"a","token":"t","method":"m"})",
        R"({"id":"a","token":"t","method":"m","params":{"id":1,"id":2,"params":3,"params":4}})",
        R"({"method":"m","token":"t","id":"a","params":{"token":"x"},"token2":"y"})",
        R"({"id":"a","token":"t","method":"m","params":[)" + std::string(100000, '7') + "]}",
    };
    for (const std::string& line : lines) {
        // The full reading is the reference, and the table states no outcome of its own: for the
        // number of 100000 digits either answer will do, as long as both readings give it.
        const auto full = parse_core_request(line);
        const auto envelope = read_request_envelope(line);
        // Both must agree on the outcome before the error or the members are compared, because
        // each side holds only one of the two.
        ASSERT_EQ(envelope.has_value(), full.has_value()) << line.substr(0, 80);
        if (!full) {
            EXPECT_EQ(envelope.error(), full.error()) << line.substr(0, 80);
            continue;
        }
        EXPECT_EQ(envelope->id, full->id);
        EXPECT_EQ(envelope->token, full->token);
        EXPECT_EQ(envelope->method, full->method);
    }
}

// The envelope keeps the order id, ok, then result or error, while nlohmann::json sorts object
// keys at every level: "zeta" is given first but written after "alpha", and inside "alpha" the "b"
// comes before "y".
TEST(WireResponse, SerializesEnvelopeInDeclaredOrderAndResultKeysSorted) {
    nlohmann::json result = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
    EXPECT_EQ(serialize_core_response(success_response("r-7", result)),
              "{\"id\":\"r-7\",\"ok\":true,\"result\":{\"alpha\":{\"b\":3,\"y\":2},\"zeta\":1}}\n");
    EXPECT_EQ(
        serialize_core_response(error_response("unknown", "EMPTY_REQUEST", "request was empty")),
        "{\"id\":\"unknown\",\"ok\":false,\"error\":{\"code\":\"EMPTY_REQUEST\","
        "\"message\":\"request was empty\"}}\n");
    // A null result is still written out as a member, so a success without a value looks different
    // from a reply that lacks the member.
    EXPECT_EQ(serialize_core_response(success_response("a", nullptr)),
              "{\"id\":\"a\",\"ok\":true,\"result\":null}\n");
}

// The bytes 0xFF and 0xC0 cannot occur in valid UTF-8. The response must still be written, with
// U+FFFD (EF BF BD) in place of bad bytes and with its closing newline, so that it remains a
// complete line.
TEST(WireResponse, SerializationNeverFailsOnInvalidUtf8) {
    const std::string line = serialize_core_response(error_response("a\xFF", "X", "m\xC0"));
    EXPECT_NE(line.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(line.back(), '\n');
}

TEST(WireRequest, SerializesInDeclaredOrderAndRoundTrips) {
    // The fields are filled by position: id, token, method, params. The first three all hold text,
    // so a changed order in the struct could put values under the wrong names, which the exact
    // comparison below would show.
    CoreRequest request{"client-1", "tok", "core.status", nullptr};
    const std::string line = serialize_core_request(request);
    EXPECT_EQ(
        line,
        "{\"id\":\"client-1\",\"token\":\"tok\",\"method\":\"core.status\",\"params\":null}\n");
    auto back = parse_core_request(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->method, "core.status");
}

// Fixes which response lines can be read and what they yield. A failed response without an error
// member, or with a null one, is still readable, so callers have to check that error holds a value
// before they use it.
TEST(WireResponse, ReadingTable) {
    struct Case {
        const char* line;
        bool readable;
        bool ok;
        bool has_result;
        bool has_error;
    };
    // A null result counts as no result. An error object needs both code and message and may carry
    // more members. Repeats are refused for "ok" and for "code" inside the error, but pass for
    // unknown members and inside the result. The reader is given no expected id, so matching a
    // reply to its request is up to the caller.
    const Case cases[] = {
        {R"({"id":"x","ok":true,"result":{}})", true, true, true, false},
        {R"({"id":"other","ok":true,"result":{},"extra":1,"extra":2})", true, true, true, false},
        {R"({"id":"x","ok":true,"result":null})", true, true, false, false},
        {R"({"id":"x","ok":false})", true, false, false, false},
        {R"({"id":"x","ok":false,"error":null})", true, false, false, false},
        {R"({"id":"x","ok":false,"error":{"code":"C","message":"m","more":1}})", true, false, false,
         true},
        {R"({"id":"x","ok":true,"ok":true,"result":1})", false, false, false, false},
        {R"({"id":"x","ok":"true","result":1})", false, false, false, false},
        {R"({"ok":true,"result":1})", false, false, false, false},
        {R"({"id":"x","ok":false,"error":{"code":"C"}})", false, false, false, false},
        {R"({"id":"x","ok":false,"error":{"code":"C","code":"D","message":"m"}})", false, false,
         false, false},
        {R"({"id":"x","ok":true,"result":{"code":1,"code":2}})", true, true, true, false},
        {R"({"id":"x","ok":false,"error":"E"})", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        auto response = parse_core_response(c.line);
        ASSERT_EQ(response.has_value(), c.readable) << c.line;
        // For unreadable lines the remaining columns are only filled in as false and have nothing
        // to be compared with.
        if (!response) continue;
        EXPECT_EQ(response->ok, c.ok) << c.line;
        EXPECT_EQ(response->result.has_value(), c.has_result) << c.line;
        EXPECT_EQ(response->error.has_value(), c.has_error) << c.line;
    }
}

}  // namespace
}  // namespace kelvra
