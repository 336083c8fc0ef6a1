// "guard.evaluate" through a real kelvra-ai-core: requests whose text the
// parsed value alone cannot show (repeated keys), and path resolution
// against a real tree with links, long paths and folders the Core cannot
// search.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/core_fixture_support.h"
#include "protocol/crypto.h"
#include "protocol/strict_json.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GuardMethodsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
        ASSERT_TRUE(core_.start());
    }

    json grant() const {
        return json{{"schemaVersion", 1},
                    {"grantId", "g1"},
                    {"root", workspace_},
                    {"readablePaths", {"src"}},
                    {"writablePaths", {"src"}},
                    {"allowedCapabilities", {"repository.read", "repository.write"}}};
    }

    std::vector<json> audit_records() const {
        std::vector<json> records;
        auto text = core_.read_file("audit/security-audit.jsonl");
        if (!text) return records;
        std::size_t start = 0;
        while (start < text->size()) {
            const std::size_t end = text->find('\n', start);
            records.push_back(json::parse(text->substr(start, end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return records;
    }

    CoreFixture core_;
    std::string workspace_;
};

TEST_F(GuardMethodsTest, ARepeatedRequestKeyIsRefusedAndRecorded) {
    // The parsed value would hold only the later "read"; the text names a
    // forbidden operation first.
    const std::string workspace = dump_compact(grant());
    struct Case {
        std::string params;
        std::string error;  // empty: answered with a decision
    };
    const Case cases[] = {
        {R"({"operation":"force_push","capability":"repository.read","operation":"read",)"
         R"("requestedPath":"src","workspace":)" +
             workspace + "}",
         "duplicate field `operation`"},
        {R"({"operation":"read","capability":"repository.read","requestedPath":"src",)"
         R"("workspace":)" +
             workspace + R"(,"requestedPath":"../..","workspace":null})",
         "duplicate field `requestedPath`"},
        {R"({"operation":"read","capability":"repository.read","note":1,"note":2,)"
         R"("requestedPath":"src","workspace":)" +
             workspace + "}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const std::size_t before = audit_records().size();
        const std::string line = R"({"id":"dup","token":")" + core_.token() +
                                 R"(","method":"guard.evaluate","params":)" + c.params + "}\n";
        const CoreResponse response = parse_reply(core_.exchange_raw(line));
        auto records = audit_records();
        ASSERT_EQ(records.size(), before + 1);
        const json& record = records[before];
        EXPECT_EQ(record["eventType"], "GUARD_DECISION");
        if (c.error.empty()) {
            ASSERT_TRUE(response.ok);
            EXPECT_EQ((*response.result)["reasonCode"], "AUTOMATIC_ADMITTED");
            continue;
        }
        ASSERT_FALSE(response.ok) << dump_compact(response.result.value_or(json()));
        EXPECT_EQ(response.error->code, "INVALID_GUARD_REQUEST");
        EXPECT_EQ(response.error->message, c.error);
        EXPECT_EQ(record["decision"], "DENY");
        EXPECT_EQ(record["reasonCode"], "INVALID_GUARD_REQUEST");
        EXPECT_EQ(record["evidenceSha256"], sha256_hex(c.error));
    }
}

}  // namespace
}  // namespace kelvra::test
