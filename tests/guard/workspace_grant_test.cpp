/*
 * Checks how a workspace grant is read from JSON and written back. Text goes through the strict
 * parser and then the grant reader, and the tests compare either the exact error message or the
 * whole resulting grant. The reader accepts an object or a positional array, and there are two
 * written forms that differ in key order but must both read back to the same grant.
 */
#include "guard/workspace_grant.h"

#include <gtest/gtest.h>

#include "protocol/strict_json.h"

namespace kelvra {
namespace {

// Marks a JSON syntax failure with "parse: ", so a table row that expects a message of the grant
// reader cannot be met by text that did not parse at all.
TextResult<WorkspaceGrant> read_text(std::string_view text) {
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;  // params have already collapsed duplicates
    auto value = parse_strict_json(text, options);
    if (!value) return text_error("parse: " + value.error());
    return parse_workspace_grant(*value);
}

TEST(WorkspaceGrantDocument, ReaderTable) {
    struct Case {
        const char* text;
        std::string error;  // empty: accepted
    };
    // The rows pin both sides of each limit. For the u32 version, 4294967295 (2^32-1) is read and
    // 4294967296 is refused. In the array form three elements are enough and the rest take
    // defaults, while two are too few and twelve exceed the eleven members. A null is fine for the
    // two optional members but not for a list or for revoked.
    const Case cases[] = {
        {R"({"schemaVersion":1,"grantId":"g","root":"/w"})", ""},
        {R"({"schemaVersion":1})", "missing field `grantId`"},
        {R"({"grantId":"g","root":"/w"})", "missing field `schemaVersion`"},
        {R"({"schemaVersion":1,"grantId":"g"})", "missing field `root`"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","readablePaths":null})",
         "invalid type: null, expected a sequence"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","expiresUnix":null,"repositoryIdentity":null})",
         ""},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","expiresUnix":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","expiresUnix":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"schemaVersion":4294967296,"grantId":"g","root":"/w"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":4294967295,"grantId":"g","root":"/w"})", ""},
        {R"({"schemaVersion":1.0,"grantId":"g","root":"/w"})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"schemaVersion":-0,"grantId":"g","root":"/w"})",
         "invalid value: integer `-0`, expected u32"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","revoked":"false"})",
         "invalid type: string \"false\", expected a boolean"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","revoked":null})",
         "invalid type: null, expected a boolean"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","writablePaths":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"schemaVersion":1,"grantId":"g","root":"/w","comment":{"x":[1,2]}})", ""},
        // Members are examined in ascending key order: allowedCapabilities before root.
        {R"({"schemaVersion":1,"grantId":"g","root":5,"allowedCapabilities":7})",
         "invalid type: integer `7`, expected a sequence"},
        {R"([1,"g","/w"])", ""},
        {R"([1,"g"])", "invalid length 2, expected struct WorkspaceGrant with 11 elements"},
        {R"([1,"g","/w",null,[],[],[],[],[],null,false,0])",
         "invalid length 12, expected fewer elements in array"},
        {R"([1,"g","/w",null,[],[],[],[],[],null,true])", ""},
        {R"("grant")", "invalid type: string \"grant\", expected struct WorkspaceGrant"},
        {R"(5)", "invalid type: integer `5`, expected struct WorkspaceGrant"},
        {R"(null)", "invalid type: null, expected struct WorkspaceGrant"},
    };
    for (const auto& c : cases) {
        auto grant = read_text(c.text);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not read
            // from a result that holds a grant.
            EXPECT_TRUE(grant.has_value()) << c.text << ": " << grant.error();
        } else {
            ASSERT_FALSE(grant.has_value()) << c.text;
            EXPECT_EQ(grant.error(), c.error) << c.text;
        }
    }
}

TEST(WorkspaceGrantDocument, MinimalObjectTakesDefaults) {
    auto grant = read_text(R"({"schemaVersion":1,"grantId":"g","root":"/w"})");
    ASSERT_TRUE(grant.has_value());
    // Only two members are set, so the equality also requires the struct's own defaults to match
    // what the reader fills in, including a schemaVersion of 1.
    WorkspaceGrant expected;
    expected.grantId = "g";
    expected.root = "/w";
    EXPECT_EQ(*grant, expected);
    auto from_array = read_text(R"([1,"g","/w"])");
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(*from_array, expected);
}

// Depends on read_text letting duplicates through: "a" is followed by "b", and "b" is kept.
TEST(WorkspaceGrantDocument, LaterDuplicateKeyWins) {
    auto grant = read_text(R"({"schemaVersion":1,"grantId":"a","grantId":"b","root":"/w"})");
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->grantId, "b");
}

// Neither writer trims, sorts or removes repeats in the values: " g1 " and the second "b" survive.
// The unknown "comment" member is gone because the grant has no place for it, and absent optional
// members are written as null.
TEST(WorkspaceGrantDocument, WritersKeepValuesAsHeld) {
    auto grant = read_text(
        R"({"schemaVersion":1,"grantId":" g1 ","root":"/w","readablePaths":["b","a","b"," x "],)"
        R"("comment":"dropped"})");
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(
        dump_compact(workspace_grant_to_store_value(*grant)),
        R"({"schemaVersion":1,"grantId":" g1 ","root":"/w","repositoryIdentity":null,)"
        R"("readablePaths":["b","a","b"," x "],"writablePaths":[],"protectedPaths":[],)"
        R"("protectedBranches":[],"allowedCapabilities":[],"expiresUnix":null,"revoked":false})");
    EXPECT_EQ(
        dump_compact(workspace_grant_to_value(*grant)),
        R"({"allowedCapabilities":[],"expiresUnix":null,"grantId":" g1 ","protectedBranches":[],)"
        R"("protectedPaths":[],"readablePaths":["b","a","b"," x "],"repositoryIdentity":null,)"
        R"("revoked":false,"root":"/w","schemaVersion":1,"writablePaths":[]})");
    // Reading the written forms gives the grant back.
    EXPECT_EQ(*parse_workspace_grant(workspace_grant_to_store_value(*grant)), *grant);
    // The sorted form puts schemaVersion near the end, so this also shows that the object reader
    // does not depend on key order.
    EXPECT_EQ(*parse_workspace_grant(workspace_grant_to_value(*grant)), *grant);
}

}  // namespace
}  // namespace kelvra
