#include "tasks/task_records.h"

#include <gtest/gtest.h>

#include "protocol/strict_json.h"
#include "task_test_support.h"
#include "tasks/task_json.h"

namespace kelvra {
namespace {

using nlohmann::json;
using task_test::stored;

json parse(const std::string& text) {
    auto value = parse_strict_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(json());
}

TEST(TaskValidation, BoundedText) {
    struct Case {
        std::string text;
        std::size_t max;
        std::optional<std::string> error;
    };
    const std::string three_byte = "\xE2\x82\xAC";  // one character, three bytes
    std::string sixty_seven;
    for (int i = 0; i < 67; ++i) sixty_seven += three_byte;
    const Case cases[] = {
        {std::string(200, 'x'), 200, std::nullopt},
        {"  " + std::string(200, 'x') + "\xE3\x80\x80", 200, std::nullopt},  // ideographic blank
        {std::string(201, 'x'), 200, "title must contain between 1 and 200 characters"},
        {sixty_seven, 200, "title must contain between 1 and 200 characters"},
        {" \t\n ", 200, "title must contain between 1 and 200 characters"},
        {"", 200, "title must contain between 1 and 200 characters"},
        {"a\tb", 200, std::nullopt},
        {"a\nb", 200, "title contains forbidden control separators"},
        {"a\rb", 200, "title contains forbidden control separators"},
        {std::string("a\0b", 3), 200, "title contains forbidden control separators"},
        {"\nreport\n", 200, std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = validate_bounded_text("title", c.text, c.max);
        if (c.error) {
            ASSERT_FALSE(result) << json(c.text).dump();
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result) << json(c.text).dump() << ": " << result.error();
        }
    }
}

TEST(TaskValidation, IdentifiersAndCodes) {
    EXPECT_EQ(validate_identifier("taskId", "  t-1.x_Y  ").value(), "t-1.x_Y");
    for (const char* bad : {"a/b", "a b", "t\xC3\xA9"}) {
        EXPECT_EQ(validate_identifier("taskId", bad).error(),
                  "taskId contains unsupported characters")
            << bad;
    }
    EXPECT_EQ(validate_identifier("taskId", std::string(129, 'a')).error(),
              "taskId must contain between 1 and 128 characters");
    EXPECT_TRUE(validate_identifier("taskId", std::string(128, 'a')));

    EXPECT_TRUE(validate_code_text("errorCode", "E_FAIL"));
    EXPECT_EQ(validate_code_text("errorCode", "E\tFAIL").error(),
              "errorCode contains control characters");
    EXPECT_EQ(validate_code_text("errorCode", "E\x7F").error(),
              "errorCode contains control characters");
    EXPECT_EQ(validate_code_text("errorCode", "E\xC2\x85").error(),  // NEL, a C1 control
              "errorCode contains control characters");
    EXPECT_TRUE(validate_code_text("errorCode", "E\xC2\xA0X"));  // no-break space is no control
    EXPECT_EQ(validate_code_text("errorCode", "E\nX").error(),
              "errorCode contains forbidden control separators");
}

TEST(TaskValidation, CapabilityNormalisation) {
    struct Case {
        std::vector<std::string> in;
        std::optional<std::vector<std::string>> out;
        std::string error;
    };
    const Case cases[] = {
        {{"  Repository.Read ", "repository.read", "REPOSITORY.WRITE"},
         std::vector<std::string>{"repository.read", "repository.write"},
         ""},
        {{"b", "a", "a.*"}, std::vector<std::string>{"a", "a.*", "b"}, ""},
        {{}, std::nullopt, "requestedCapabilities must contain between 1 and 64 items"},
        {std::vector<std::string>(65, "x"), std::nullopt,
         "requestedCapabilities must contain between 1 and 64 items"},
        {std::vector<std::string>(64, "x"), std::vector<std::string>{"x"}, ""},
        {{"a", " * "}, std::nullopt, "wildcard capabilities are not admitted"},
        {{"a\tb"}, std::nullopt, "capability contains control characters"},
        {{" "}, std::nullopt, "capability must contain between 1 and 128 characters"},
        {{"\xC3\x84X"}, std::vector<std::string>{"\xC3\x84x"}, ""},  // only ASCII is lowered
    };
    for (const Case& c : cases) {
        auto result = normalize_capabilities(c.in);
        if (c.out) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.out);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(TaskValidation, CheckpointReferences) {
    CheckpointReference r{"cp-1", CheckpointKind::kGitCommit, std::string(1024, 'l'),
                          std::string(64, 'F'), 0};
    EXPECT_TRUE(validate_checkpoint_reference(r));
    struct Case {
        void (*change)(CheckpointReference&);
        const char* error;
    };
    const Case cases[] = {
        {[](CheckpointReference& c) { c.locator += "l"; },
         "checkpoint locator must contain between 1 and 1024 characters"},
        {[](CheckpointReference& c) { c.locator = "a\nb"; },
         "checkpoint locator contains forbidden control separators"},
        {[](CheckpointReference& c) { c.evidenceHash = std::string(63, 'a'); },
         "checkpoint evidenceHash must be a 64-character hexadecimal digest"},
        {[](CheckpointReference& c) { c.evidenceHash = std::string(65, 'a'); },
         "checkpoint evidenceHash must be a 64-character hexadecimal digest"},
        {[](CheckpointReference& c) { c.evidenceHash = std::string(63, 'a') + "g"; },
         "checkpoint evidenceHash must be a 64-character hexadecimal digest"},
        {[](CheckpointReference& c) { c.checkpointId = "c/1"; },
         "checkpointId contains unsupported characters"},
    };
    for (const Case& c : cases) {
        CheckpointReference copy = r;
        c.change(copy);
        EXPECT_EQ(validate_checkpoint_reference(copy).error(), c.error);
    }
    r.evidenceHash.reset();
    EXPECT_TRUE(validate_checkpoint_reference(r));
}

TEST(TaskValidation, StoredTaskRulesInOrder) {
    struct Case {
        void (*change)(StoredTask&);
        const char* error;
    };
    const Case cases[] = {
        {[](StoredTask& t) {
             t.revision = 0;
             t.taskId = "bad id";
         },
         "invalid stored task schema or revision"},
        {[](StoredTask& t) { t.schemaVersion = 2; }, "invalid stored task schema or revision"},
        {[](StoredTask& t) { t.taskId = "a b"; }, "taskId contains unsupported characters"},
        {[](StoredTask& t) { t.grantBinding.grantId = ""; },
         "grantId must contain between 1 and 128 characters"},
        {[](StoredTask& t) { t.grantBinding.grantRevision = 0; },
         "stored task grantRevision is invalid"},
        {[](StoredTask& t) { t.objective = std::string(4001, 'o'); },
         "objective must contain between 1 and 4000 characters"},
        {[](StoredTask& t) { t.requestedCapabilities = {"*"}; },
         "wildcard capabilities are not admitted"},
        {[](StoredTask& t) {
             t.checkpointRefs.assign(
                 65, CheckpointReference{"c", CheckpointKind::kGitCommit, "l", std::nullopt, 1});
         },
         "stored task has too many checkpoint references"},
        {[](StoredTask& t) {
             t.checkpointRefs.assign(
                 2, CheckpointReference{"c", CheckpointKind::kGitCommit, "l", std::nullopt, 1});
         },
         "stored task contains duplicate checkpointId values"},
        {[](StoredTask& t) { t.resume.resumeCursor = std::string(2049, 'c'); },
         "resumeCursor must contain between 1 and 2048 characters"},
        {[](StoredTask& t) { t.lastErrorCode = "A\x01"; }, "errorCode contains control characters"},
    };
    for (const Case& c : cases) {
        StoredTask task = stored("t1");
        EXPECT_TRUE(validate_stored_task(task));
        c.change(task);
        EXPECT_EQ(validate_stored_task(task).error(), c.error);
    }
    // A stored list that is valid but not normalised is accepted as it is.
    StoredTask loose = stored("t1");
    loose.requestedCapabilities = {"B", "a"};
    EXPECT_TRUE(validate_stored_task(loose));
}

// Each row: a JSON text read as a draft, and the reader's message (empty:
// accepted).
TEST(TaskReaders, DraftTyping) {
    const std::string base =
        R"("taskId":"t1","title":"T","objective":"O","grantId":"g1","requestedCapabilities":["a"])";
    struct Case {
        std::string revision;  // the text after "grantRevision":
        std::string error;
    };
    const Case cases[] = {
        {"1", ""},
        {"18446744073709551615", ""},
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"2.5", "invalid type: floating point `2.5`, expected u64"},
        {"1.0", "invalid type: floating point `1.0`, expected u64"},
        {"1e0", "invalid type: floating point `1.0`, expected u64"},
        {"\"3\"", "invalid type: string \"3\", expected u64"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"null", "invalid type: null, expected u64"},
    };
    for (const Case& c : cases) {
        auto draft = read_task_draft(parse("{" + base + R"(,"grantRevision":)" + c.revision + "}"));
        if (c.error.empty()) {
            EXPECT_TRUE(draft) << c.revision << ": " << draft.error();
        } else {
            ASSERT_FALSE(draft) << c.revision;
            EXPECT_EQ(draft.error(), c.error) << c.revision;
        }
    }
    auto largest = read_task_draft(parse("{" + base + R"(,"grantRevision":18446744073709551615})"));
    EXPECT_EQ(largest->grantRevision, UINT64_MAX);
}

TEST(TaskReaders, DraftShapes) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1})", ""},
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1,"extra":[1]})",
         ""},
        {R"({"title":"T","objective":"O","grantId":"g","grantRevision":1})",
         "missing field `taskId`"},
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1,"resumePolicy":"manual"})",
         "unknown variant `manual`, expected one of `MANUAL`, `AUTO_WHEN_SAFE`, `NEVER`"},
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1,"resumePolicy":2})",
         "invalid type: integer `2`, expected enum ResumePolicy"},
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1,"requestedCapabilities":null})",
         "invalid type: null, expected a sequence"},
        {R"({"taskId":"t1","title":"T","objective":"O","grantId":"g","grantRevision":1,"requestedCapabilities":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"(["t1","T","O","g",1])", ""},
        {R"(["t1","T","O","g",1,["a"],"NEVER"])", ""},
        {R"(["t1","T","O","g"])", "invalid length 4, expected struct TaskDraft with 7 elements"},
        {R"(["t1","T","O","g",1,[],"NEVER",0])",
         "invalid length 8, expected fewer elements in array"},
        {R"("t1")", "invalid type: string \"t1\", expected struct TaskDraft"},
        {R"(null)", "invalid type: null, expected struct TaskDraft"},
    };
    for (const Case& c : cases) {
        auto draft = read_task_draft(parse(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(draft) << c.text << ": " << draft.error();
        } else {
            ASSERT_FALSE(draft) << c.text;
            EXPECT_EQ(draft.error(), c.error) << c.text;
        }
    }
    auto defaults = read_task_draft(parse(R"(["t1","T","O","g",1])"));
    EXPECT_TRUE(defaults->requestedCapabilities.empty());
    EXPECT_EQ(defaults->resumePolicy, ResumePolicy::kManual);
    auto never = read_task_draft(parse(R"(["t1","T","O","g",1,["a"],"NEVER"])"));
    EXPECT_EQ(never->resumePolicy, ResumePolicy::kNever);
}

TEST(TaskReaders, PatchAbsentAndNullAreNoChange) {
    auto patch = read_task_patch(parse(R"({"title":null,"resumeCursor":null,"objective":"o"})"));
    ASSERT_TRUE(patch);
    EXPECT_FALSE(patch->title);
    EXPECT_FALSE(patch->resumeCursor);
    EXPECT_EQ(patch->objective, "o");
    EXPECT_TRUE(read_task_patch(parse("{}")));
    EXPECT_TRUE(read_task_patch(parse("[]")));
    auto array = read_task_patch(parse(R"([null,null,["x"],"c"])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->resumeCursor, "c");
    EXPECT_EQ(read_task_patch(parse(R"([null,null,null,null,null])")).error(),
              "invalid length 5, expected fewer elements in array");
}

TEST(TaskReaders, StoredRecordsReadInBothForms) {
    StoredTask task = stored("t1", TaskState::kPaused);
    task.checkpointRefs.push_back(
        {"cp-1", CheckpointKind::kExternalArtifact, "loc", std::string(64, 'a'), 9});
    task.resume.resumeCursor = "  c ";
    task.resume.lastHeartbeatUnix = 5;
    task.lastErrorCode = "E";
    const auto object = stored_task_to_store_value(task);
    auto read = read_stored_task(json::parse(object.dump()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, task);

    // The array form: members in declared order, trailing optionals omitted.
    json array = json::array();
    for (auto it = object.begin(); it != object.end(); ++it)
        array.push_back(json::parse(it.value().dump()));
    EXPECT_EQ(*read_stored_task(array), task);
    array.erase(array.begin() + 12, array.end());
    auto short_form = read_stored_task(array);
    ASSERT_TRUE(short_form) << short_form.error();
    EXPECT_FALSE(short_form->lastErrorCode);
    array.erase(array.begin() + 11);
    EXPECT_EQ(read_stored_task(array).error(),
              "invalid length 11, expected struct StoredTask with 15 elements");

    struct Case {
        std::string pointer;
        json value;
        std::string error;
    };
    const Case cases[] = {
        {"/state", "Paused",
         "unknown variant `Paused`, expected one of `DRAFT`, `WAITING_APPROVAL`, `READY`, "
         "`RUNNING`, `PAUSED`, `CANCEL_REQUESTED`, `CANCELED`, `SUCCEEDED`, `FAILED`"},
        {"/schemaVersion", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"/grantBinding", json::array({"g"}),
         "invalid length 1, expected struct GrantBinding with 2 elements"},
        {"/resume", json::array({"MANUAL", 0}),
         "invalid length 2, expected struct ResumeMetadata with 7 elements"},
        {"/checkpointRefs/0/kind", "SNAPSHOT",
         "unknown variant `SNAPSHOT`, expected one of `GIT_COMMIT`, `PATCH_BUNDLE`, "
         "`CONTENT_SNAPSHOT`, `PRODUCT_TRANSACTION`, `EXTERNAL_ARTIFACT`"},
        {"/resume/resumeRequired", 1, "invalid type: integer `1`, expected a boolean"},
        {"/checkpointRefs", json::object(), "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        json changed = json::parse(object.dump());
        changed[json::json_pointer(c.pointer)] = c.value;
        EXPECT_EQ(read_stored_task(changed).error(), c.error) << c.pointer;
    }
    json missing = json::parse(object.dump());
    missing.erase("resume");
    EXPECT_EQ(read_stored_task(missing).error(), "missing field `resume`");
    json nulls = json::parse(object.dump());
    nulls["completedUnix"] = nullptr;
    nulls.erase("lastErrorCode");
    EXPECT_TRUE(read_stored_task(nulls));
}

TEST(TaskJson, StoreFileAndResultForms) {
    TaskStoreDocument document;
    document.records.emplace("b", stored("b"));
    document.records.emplace("a", stored("a"));
    const std::string text = serialize_task_store(document);
    EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"generation\": 0,\n  \"records\": {\n"
                         "    \"a\": {\n      \"schemaVersion\": 1,\n      \"taskId\": \"a\",",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"checkpointRefs\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"lastErrorCode\": null\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_LT(text.find("\"a\": {"), text.find("\"b\": {"));
    auto back = read_task_store_document(parse(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, document);

    const json view = task_view_to_value(make_task_view(stored("a")));
    EXPECT_FALSE(view.contains("schemaVersion"));
    EXPECT_EQ(view.size(), 14u);
    EXPECT_TRUE(view["cancelRequestedUnix"].is_null());
}

TEST(TaskRecords, SnapshotReferenceTest) {
    std::vector<CheckpointReference> refs = {
        {"cp-1", CheckpointKind::kContentSnapshot, "l", std::string(64, 'a'), 1},
        {"cp-2", CheckpointKind::kGitCommit, "l", std::string(64, 'b'), 1},
        {"cp-3", CheckpointKind::kContentSnapshot, "l", std::nullopt, 1},
    };
    EXPECT_TRUE(task_has_snapshot_reference(refs, "cp-1", std::string(64, 'a')));
    EXPECT_FALSE(task_has_snapshot_reference(refs, "cp-1", std::string(64, 'A')));
    EXPECT_FALSE(task_has_snapshot_reference(refs, "cp-2", std::string(64, 'b')));
    EXPECT_FALSE(task_has_snapshot_reference(refs, "cp-3", ""));
    EXPECT_FALSE(task_has_snapshot_reference({}, "cp-1", std::string(64, 'a')));
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

// The store writer emits text directly; it must equal the JSON library's
// indented form of the same records, escapes and empty lists included.
TEST(TaskJson, DirectStoreTextEqualsTheLibraryForm) {
    TaskStoreDocument document;
    EXPECT_EQ(serialize_task_store(document),
              dump_pretty(nlohmann::ordered_json{{"schemaVersion", 1u},
                                                 {"generation", 0u},
                                                 {"records", nlohmann::ordered_json::object()}}));
    StoredTask odd = task_test::stored("q\"uote");
    odd.title = "tab\there \"quoted\" back\\slash \x01\x1f \xE2\x82\xAC \x7F";
    odd.objective = "line\nfeed\rcr\bbs\fff";
    odd.requestedCapabilities = {"a", "b"};
    odd.checkpointRefs = {{"c1", CheckpointKind::kPatchBundle, "l", std::string(64, 'f'), 3},
                          {"c2", CheckpointKind::kGitCommit, "m", std::nullopt, 4}};
    odd.resume.resumeCursor = "";
    odd.resume.lastHeartbeatUnix = UINT64_MAX;
    odd.cancelRequestedUnix = 0;
    odd.lastErrorCode = "E";
    StoredTask empty_lists = task_test::stored("b");
    empty_lists.requestedCapabilities.clear();
    document.generation = 77;
    document.records.emplace(odd.taskId, odd);
    document.records.emplace("b", empty_lists);

    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    expected["schemaVersion"] = 1u;
    expected["generation"] = 77u;
    expected["records"] = nlohmann::ordered_json::object();
    for (const auto& [key, task] : document.records) {
        expected["records"][key] = stored_task_to_store_value(task);
    }
    EXPECT_EQ(serialize_task_store(document), dump_pretty(expected));
}

}  // namespace
}  // namespace kelvra
