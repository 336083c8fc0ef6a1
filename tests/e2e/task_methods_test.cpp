// The task methods through a real kelvra-ai-core: create against a grant,
// read, list, edit with revisions, cancellation requests, checkpoint
// references, the lifecycle policy, the store across restarts and a damaged
// store that keeps the Core from starting.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "e2e/core_fixture_support.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creation and update time of the tasks that tests write straight into the store. It lies in the
// past, so the restart test can show that recovery moved `updatedUnix` beyond it.
constexpr std::uint64_t kStoredTime = 1'700'000'000;

// Builds a record for a store file written before the Core starts, which gives tests states that
// `task.create` does not answer with, such as running or succeeded. The default revision 3 is the
// number the requests on these tasks have to name. The binding to g1 revision 2 need not match a
// staged grant: the Core starts on such records with no grant there.
StoredTask stored_task(const std::string& id, TaskState state, std::uint64_t revision = 3) {
    StoredTask t;
    t.taskId = id;
    t.revision = revision;
    t.state = state;
    t.grantBinding = {"g1", 2};
    t.title = "title " + id;
    t.objective = "objective " + id;
    t.requestedCapabilities = {"repository.read"};
    t.createdUnix = kStoredTime;
    t.updatedUnix = kStoredTime;
    return t;
}

// Turns tasks into the text of `tasks/tasks.json` with the serializer from the tasks code, so a
// seeded file has the form the Core reads. The tasks come by value because they are moved into the
// document.
std::string store_text(std::vector<StoredTask> tasks, std::uint64_t generation = 5) {
    TaskStoreDocument document;
    document.generation = generation;
    // The key has to equal the record's own `taskId`; a store where the two differ keeps the Core
    // from starting.
    for (auto& t : tasks) document.records.emplace(t.taskId, std::move(t));
    return serialize_task_store(document);
}

// Fixture with one workspace for the grants. `SetUp` leaves the Core stopped, so a test can put a
// store file in place first and then call `start()`.
class TaskMethodsTest : public CoreMethodTest {
  protected:
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
    }

    // A failed ASSERT returns only from this helper: the failure is recorded, but the test body
    // carries on with its next line.
    void start() { ASSERT_TRUE(core_.start()); }

    // Stages a grant on the workspace and leaves it pending at revision 1, which is what `draft`
    // binds by default. Both capabilities are allowed, so tests can also ask for
    // `repository.write`.
    json stage(const std::string& id) {
        return ok("guard.grant.stage",
                  {{"grant",
                    {{"schemaVersion", 1},
                     {"grantId", id},
                     {"root", workspace_},
                     {"readablePaths", {"src"}},
                     {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
    }

    // Parameters for `task.create` that are accepted once g1 is staged and still at
    // `grant_revision`. The refusal tests take this valid draft and spoil one field of it.
    json draft(const std::string& id, std::uint64_t grant_revision = 1) const {
        return {{"taskId", id},
                {"title", "Read the sources"},
                {"objective", "List what the sources do"},
                {"grantId", "g1"},
                {"grantRevision", grant_revision},
                {"requestedCapabilities", {"repository.read"}}};
    }

    // Needs `stage("g1")` first. The new task is a DRAFT at revision 1, so the first edit or
    // cancellation after it names 1.
    json create(const std::string& id) { return ok("task.create", {{"task", draft(id)}}); }

    // Looks for a plain substring in the log as it is at the time of the call. Tabs in a fragment
    // tie the match to whole fields of a line.
    bool log_has(const std::string& fragment) const {
        for (const auto& line : core_.log_lines()) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // Counts lines, not occurrences: the comparison adds 0 or 1 for a line, however often the
    // fragment stands in it.
    std::size_t log_count(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& line : core_.log_lines()) n += line.find(fragment) != std::string::npos;
        return n;
    }
};

TEST_F(TaskMethodsTest, CreateAgainstAPendingGrantThenReadAndList) {
    start();
    stage("g1");
    // Blanks around the id are cut before it is stored, so the task is found as "t1", while the
    // log line below keeps the id as it was sent.
    json d = draft(" t1 ");
    // Shows the clean-up of capabilities in one go: blanks cut, letters lowered, the repeat
    // dropped and the rest sorted, so these three entries come back as `repository.read`,
    // `repository.write`.
    d["requestedCapabilities"] = {"repository.write", " Repository.Read", "repository.write"};
    json task = ok("task.create", {{"task", d}});

    // The JSON object iterates in key order, so the expected names are alphabetical. Comparing the
    // whole list makes a field that is added, renamed or dropped fail here.
    std::vector<std::string> keys;
    for (auto it = task.begin(); it != task.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "cancelRequestedUnix", "checkpointRefs", "completedUnix", "createdUnix",
                        "grantBinding", "lastErrorCode", "objective", "requestedCapabilities",
                        "resume", "revision", "state", "taskId", "title", "updatedUnix"}));
    EXPECT_EQ(task["taskId"], "t1");
    EXPECT_EQ(task["state"], "DRAFT");
    EXPECT_EQ(task["revision"], 1);
    EXPECT_EQ(task["requestedCapabilities"], json({"repository.read", "repository.write"}));
    EXPECT_EQ(task["grantBinding"], json({{"grantId", "g1"}, {"grantRevision", 1}}));
    EXPECT_TRUE(task["cancelRequestedUnix"].is_null());
    EXPECT_TRUE(task["completedUnix"].is_null());
    EXPECT_TRUE(task["lastErrorCode"].is_null());
    EXPECT_EQ(task["resume"], json({{"lastCheckpointId", nullptr},
                                    {"lastHeartbeatUnix", nullptr},
                                    {"lastPauseReason", nullptr},
                                    {"policy", "MANUAL"},
                                    {"restartCount", 0},
                                    {"resumeCursor", nullptr},
                                    {"resumeRequired", false}}));
    // The two spaces before `revision` are the id's own trailing blank and the separator, since
    // the id is logged untrimmed.
    EXPECT_TRUE(log_has("\tTASK_CREATED\ttaskId= t1  revision=1"));

    EXPECT_EQ(ok("task.get", {{"taskId", "  t1 "}}), task);
    json list = ok("task.list");
    EXPECT_EQ(list["schemaVersion"], 1);
    // The generation counts writes of the store: the one creation took it from 0 to 1.
    EXPECT_EQ(list["generation"], 1);
    EXPECT_EQ(list["records"], json::array({task}));
    // A fresh draft is not resumable, and the answer is then an empty array, not null.
    EXPECT_EQ(ok("task.resumable.list"), json::array());

    struct Case {
        json params;
        const char* code;
        const char* message;
    };
    // A `taskId` of the wrong type and null params both count as a missing id. A blank string is
    // present, so it gets as far as the length check and fails there after trimming.
    const Case cases[] = {
        {{{"taskId", 42}}, "INVALID_TASK_ID", "params.taskId is required"},
        {nullptr, "INVALID_TASK_ID", "params.taskId is required"},
        {{{"taskId", "a b"}}, "INVALID_TASK_ID", "taskId contains unsupported characters"},
        {{{"taskId", "   "}},
         "INVALID_TASK_ID",
         "taskId must contain between 1 and 128 characters"},
        {{{"taskId", "t2"}}, "TASK_NOT_FOUND", "task was not found"},
    };
    for (const Case& c : cases) {
        CoreError e = fails("task.get", c.params);
        EXPECT_EQ(e, CoreError::make(c.code, c.message)) << c.params.dump();
    }
}

TEST_F(TaskMethodsTest, CreationRefusals) {
    start();
    stage("g1");
    ok("task.create", {{"task", draft("t1")}});
    // Both helpers start from a draft for t9, an id not in the store, so a refusal comes from the
    // one field taken out or replaced and not from a duplicate id.
    auto without = [&](const char* key) {
        json d = draft("t9");
        d.erase(key);
        return d;
    };
    auto with = [&](const char* key, json value) {
        json d = draft("t9");
        d[key] = std::move(value);
        return d;
    };
    struct Case {
        json params;
        const char* code;
        std::string message;
    };
    // The codes tell the stages apart: a draft that does not parse is INVALID_TASK, a grant
    // problem has a code of its own, and a rule on the task's content is TASK_CREATE_FAILED.
    // Revision 0 is no wildcard for "current", " t1" collides with t1 after trimming, and a title
    // of 201 characters is one over the limit.
    const Case cases[] = {
        {json::object(), "INVALID_TASK", "params.task is required"},
        {{{"task", "x"}}, "INVALID_TASK", "invalid type: string \"x\", expected struct TaskDraft"},
        {{{"task", without("objective")}}, "INVALID_TASK", "missing field `objective`"},
        {{{"task", with("resumePolicy", "manual")}},
         "INVALID_TASK",
         "unknown variant `manual`, expected one of `MANUAL`, `AUTO_WHEN_SAFE`, `NEVER`"},
        {{{"task", with("grantRevision", -1)}},
         "INVALID_TASK",
         "invalid value: integer `-1`, expected u64"},
        {{{"task", with("grantId", "  ")}},
         "INVALID_GRANT_ID",
         "grantId must contain between 1 and 128 characters"},
        {{{"task", with("grantId", "g2")}}, "GRANT_NOT_FOUND", "bound grant was not found"},
        {{{"task", with("grantRevision", 2)}},
         "GRANT_REVISION_CONFLICT",
         "task binds grant revision 2 but current revision is 1"},
        {{{"task", with("grantRevision", 0)}},
         "GRANT_REVISION_CONFLICT",
         "task binds grant revision 0 but current revision is 1"},
        {{{"task", with("taskId", " t1")}}, "TASK_CREATE_FAILED", "taskId already exists"},
        {{{"task", without("requestedCapabilities")}},
         "TASK_CREATE_FAILED",
         "requestedCapabilities must contain between 1 and 64 items"},
        {{{"task", with("requestedCapabilities", {" * "})}},
         "TASK_CREATE_FAILED",
         "wildcard capabilities are not admitted"},
        {{{"task", with("title", std::string(201, 'x'))}},
         "TASK_CREATE_FAILED",
         "title must contain between 1 and 200 characters"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fails("task.create", c.params), CoreError::make(c.code, c.message))
            << c.params.dump();
    }
    // Only the first creation counts: the refusals neither wrote the store nor logged a task.
    EXPECT_EQ(ok("task.list")["generation"], 1);
    EXPECT_EQ(log_count("\tTASK_CREATED\t"), 1u);
}

TEST_F(TaskMethodsTest, ARevokedGrantIsNotUsableAndAnActiveOneIs) {
    start();
    stage("g1");
    approve("GRANT_ACTIVATE", "g1", 1);
    // Activation raised the grant's revision: a draft for revision 1 is stale.
    EXPECT_EQ(fails("task.create", {{"task", draft("t1", 1)}}).code, "GRANT_REVISION_CONFLICT");
    EXPECT_EQ(ok("task.create", {{"task", draft("t1", 2)}})["state"], "DRAFT");
    // The revoke names revision 2, the one activation led to. The draft after it names 3, and the
    // answer is about the grant's state, not about its revision.
    approve("GRANT_REVOKE", "g1", 2);
    EXPECT_EQ(fails("task.create", {{"task", draft("t2", 3)}}),
              CoreError::make("GRANT_NOT_USABLE", "bound grant is revoked or expired"));
}

TEST_F(TaskMethodsTest, UpdatesNameTheirRevision) {
    start();
    stage("g1");
    create("t1");

    // An update without a patch is accepted and still raises the revision, here from 1 to 2.
    json bumped = ok("task.update", {{"taskId", " t1"}, {"expectedRevision", 1}});
    EXPECT_EQ(bumped["revision"], 2);
    EXPECT_TRUE(log_has("\tTASK_UPDATED\ttaskId= t1 revision=2"));

    // The fields are treated differently: the title is trimmed, the resume cursor is kept to the
    // letter, a null leaves the objective as it was, and the capability list replaces the old one
    // instead of adding to it.
    json patched = ok("task.update", {{"taskId", "t1"},
                                      {"expectedRevision", 2},
                                      {"patch",
                                       {{"title", "  New title "},
                                        {"resumeCursor", "  step 3  "},
                                        {"objective", nullptr},
                                        {"requestedCapabilities", {"Repository.Write"}}}}});
    EXPECT_EQ(patched["title"], "New title");
    EXPECT_EQ(patched["resume"]["resumeCursor"], "  step 3  ");
    EXPECT_EQ(patched["objective"], "List what the sources do");
    EXPECT_EQ(patched["requestedCapabilities"], json({"repository.write"}));
    EXPECT_EQ(patched["state"], "DRAFT");

    // A patch with one bad field changes nothing at all.
    CoreError too_long =
        fails("task.update", {{"taskId", "t1"},
                              {"expectedRevision", 3},
                              {"patch", {{"title", "ok"}, {"objective", std::string(4001, 'o')}}}});
    EXPECT_EQ(too_long, CoreError::make("TASK_UPDATE_FAILED",
                                        "objective must contain between 1 and 4000 characters"));
    // The whole task is compared, so the valid title "ok" sent beside the bad objective must not
    // have been stored, and the revision must still be 3.
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}}), patched);

    struct Case {
        json params;
        const char* code;
        std::string message;
    };
    // A missing id is INVALID_TASK_ID, but a malformed or unknown one is TASK_UPDATE_FAILED. The
    // bad patches name the current revision 3, so no conflict can hide the parse error.
    const Case cases[] = {
        {{{"expectedRevision", 3}}, "INVALID_TASK_ID", "params.taskId is required"},
        {{{"taskId", "t1"}}, "INVALID_TASK_REVISION", "params.expectedRevision is required"},
        {{{"taskId", "t1"}, {"expectedRevision", 4}},
         "TASK_REVISION_CONFLICT",
         "REVISION_CONFLICT expected=4 actual=3"},
        {{{"taskId", "t1"}, {"expectedRevision", 3}, {"patch", "x"}},
         "INVALID_TASK_PATCH",
         "invalid type: string \"x\", expected struct TaskPatch"},
        {{{"taskId", "t1"}, {"expectedRevision", 3}, {"patch", {{"title", 5}}}},
         "INVALID_TASK_PATCH",
         "invalid type: integer `5`, expected a string"},
        {{{"taskId", "t9"}, {"expectedRevision", 1}}, "TASK_UPDATE_FAILED", "task was not found"},
        {{{"taskId", "t 1"}, {"expectedRevision", 1}},
         "TASK_UPDATE_FAILED",
         "taskId contains unsupported characters"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fails("task.update", c.params), CoreError::make(c.code, c.message))
            << c.params.dump();
    }
}

// Numbers that are not plain non-negative integers within 64 bits count as
// a missing revision; the largest 64-bit value is read.
TEST_F(TaskMethodsTest, ExpectedRevisionTyping) {
    start();
    stage("g1");
    create("t1");
    // 18446744073709551616 is 2^64, one more than 64 bits hold. 1.0 and 1e0 equal the task's
    // revision in value, yet are refused for the way they are written.
    const char* missing[] = {"-1", "2.5", "1.0", "1e0", "\"3\"", "18446744073709551616", "null"};
    for (const char* text : missing) {
        // The request is written by hand because the spelling of the number is what is tested; a
        // JSON value built in C++ would not keep forms such as 1e0.
        const std::string line = std::string(R"({"id":"r","token":")") + core_.token() +
                                 R"(","method":"task.cancel.request","params":{"taskId":"t1",)"
                                 R"("expectedRevision":)" +
                                 text + "}}\n";
        CoreResponse r = parse_reply(core_.exchange_raw(line));
        ASSERT_TRUE(r.error) << text;
        EXPECT_EQ(*r.error,
                  CoreError::make("INVALID_TASK_REVISION", "params.expectedRevision is required"))
            << text;
    }
    // The largest value is read as a number, so the answer is a conflict and not a missing
    // revision. `actual=1` also shows that the refused requests left the task alone.
    EXPECT_EQ(fails("task.cancel.request", {{"taskId", "t1"}, {"expectedRevision", UINT64_MAX}}),
              CoreError::make("TASK_REVISION_CONFLICT",
                              "REVISION_CONFLICT expected=18446744073709551615 actual=1"));
}

TEST_F(TaskMethodsTest, CancelRequestsAndCheckpointReferences) {
    // The two finished tasks have to be in the file before the start, since the Core reads its
    // store then. They begin at revision 3.
    core_.write_file("tasks/tasks.json", store_text({stored_task("done", TaskState::kSucceeded),
                                                     stored_task("gone", TaskState::kCanceled)}));
    start();
    stage("g1");
    create("t1");

    json first = ok("task.cancel.request", {{"taskId", "t1"}, {"expectedRevision", 1}});
    EXPECT_EQ(first["state"], "CANCEL_REQUESTED");
    EXPECT_EQ(first["revision"], 2);
    EXPECT_EQ(first["resume"]["lastPauseReason"], "CANCEL_REQUESTED");
    const auto generation = ok("task.list")["generation"];
    // A repeated request is answered with the same task: revision and generation stay put, so
    // nothing is written again. It is still logged, hence two lines with revision 2.
    json second = ok("task.cancel.request", {{"taskId", "t1"}, {"expectedRevision", 2}});
    EXPECT_EQ(second, first);
    EXPECT_EQ(ok("task.list")["generation"], generation);
    EXPECT_EQ(log_count("\tTASK_CANCEL_REQUESTED\ttaskId=t1 revision=2"), 2u);

    EXPECT_EQ(fails("task.cancel.request", {{"taskId", "done"}, {"expectedRevision", 3}}),
              CoreError::make("TASK_CANCEL_FAILED", "terminal tasks cannot request cancellation"));
    EXPECT_EQ(fails("task.update", {{"taskId", "done"}, {"expectedRevision", 3}}),
              CoreError::make("TASK_UPDATE_FAILED", "terminal tasks cannot be edited"));
    EXPECT_EQ(fails("task.cancel.request", {{"taskId", "a b"}, {"expectedRevision", 3}}),
              CoreError::make("TASK_CANCEL_FAILED", "taskId contains unsupported characters"));

    // References attach in any state, up to 64.
    std::uint64_t revision = 3;
    // The task "gone" is canceled, so this also shows that a finished task still takes references.
    // An attach raises the revision, so the next round names the one just answered.
    for (int i = 1; i <= 64; ++i) {
        json reference = {{"checkpointId", "cp-" + std::to_string(i)},
                          {"kind", "CONTENT_SNAPSHOT"},
                          {"locator", "kelvra-ai://checkpoint/cp-" + std::to_string(i)},
                          {"evidenceHash", std::string(64, 'A')},
                          {"createdUnix", 1700000000 + i}};
        json attached =
            ok("task.checkpoint.attach",
               {{"taskId", "gone"}, {"expectedRevision", revision}, {"checkpoint", reference}});
        revision = attached["revision"];
        EXPECT_EQ(attached["resume"]["lastCheckpointId"], reference["checkpointId"]);
        if (i == 1) {
            EXPECT_EQ(attached["checkpointRefs"][0],
                      json({{"checkpointId", "cp-1"},
                            {"createdUnix", 1700000001},
                            {"evidenceHash", std::string(64, 'A')},
                            {"kind", "CONTENT_SNAPSHOT"},
                            {"locator", "kelvra-ai://checkpoint/cp-1"}}));
        }
    }
    // It has no `evidenceHash`, which may be left out: this reference gets past parsing to the
    // limit here, and to the conflict and the unknown task in the cases below.
    json extra = {
        {"checkpointId", "cp-65"}, {"kind", "GIT_COMMIT"}, {"locator", "x"}, {"createdUnix", 1}};
    EXPECT_EQ(fails("task.checkpoint.attach",
                    {{"taskId", "gone"}, {"expectedRevision", revision}, {"checkpoint", extra}}),
              CoreError::make("CHECKPOINT_ATTACH_FAILED",
                              "task reached the 64-checkpoint reference limit"));

    struct Case {
        json params;
        const char* code;
        std::string message;
    };
    // The object form may leave out optional fields, but the array form needs all five elements,
    // so three are refused by count. With a well-formed reference, the stale revision 9 is then
    // reported against the actual 2.
    const Case cases[] = {
        {{{"taskId", "t1"}, {"expectedRevision", 2}},
         "INVALID_CHECKPOINT",
         "params.checkpoint is required"},
        {{{"taskId", "t1"}, {"expectedRevision", 2}, {"checkpoint", {{"checkpointId", "c"}}}},
         "INVALID_CHECKPOINT",
         "missing field `kind`"},
        {{{"taskId", "t1"}, {"expectedRevision", 2}, {"checkpoint", {"c", "GIT_COMMIT", "l"}}},
         "INVALID_CHECKPOINT",
         "invalid length 3, expected struct CheckpointReference with 5 elements"},
        {{{"taskId", "t1"}, {"expectedRevision", 9}, {"checkpoint", extra}},
         "TASK_REVISION_CONFLICT",
         "REVISION_CONFLICT expected=9 actual=2"},
        {{{"taskId", "nope"}, {"expectedRevision", 1}, {"checkpoint", extra}},
         "CHECKPOINT_ATTACH_FAILED",
         "task was not found"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fails("task.checkpoint.attach", c.params), CoreError::make(c.code, c.message))
            << c.params.dump();
    }
    // The array form of a reference is read in declared order.
    json attached = ok("task.checkpoint.attach",
                       {{"taskId", "t1"},
                        {"expectedRevision", 2},
                        {"checkpoint", {"c-1", "PATCH_BUNDLE", "there", nullptr, 7}}});
    // The null stood in the place of `evidenceHash` and the 7 in that of `createdUnix`. Attaching
    // leaves the pending cancellation as it is.
    EXPECT_EQ(attached["checkpointRefs"][0]["kind"], "PATCH_BUNDLE");
    EXPECT_EQ(attached["state"], "CANCEL_REQUESTED");
}

TEST_F(TaskMethodsTest, ResumableListAndPolicy) {
    // A draft is normally left out of the resumable list; with `resumeRequired` set it belongs
    // there. The plain draft d-draft is its counterpart.
    StoredTask draft_with_resume = stored_task("e-draft-resume", TaskState::kDraft);
    draft_with_resume.resume.resumeRequired = true;
    core_.write_file("tasks/tasks.json",
                     store_text({stored_task("a-ready", TaskState::kReady),
                                 stored_task("b-paused", TaskState::kPaused),
                                 stored_task("c-cancel", TaskState::kCancelRequested),
                                 stored_task("d-draft", TaskState::kDraft), draft_with_resume,
                                 stored_task("f-done", TaskState::kSucceeded)}));
    start();
    json resumable = ok("task.resumable.list");
    ASSERT_TRUE(resumable.is_array());
    std::vector<std::string> ids;
    for (const auto& t : resumable) ids.push_back(t["taskId"]);
    // Ready, paused and cancel-requested tasks are listed without the flag, the finished one is
    // not, and the order is by id.
    EXPECT_EQ(ids, (std::vector<std::string>{"a-ready", "b-paused", "c-cancel", "e-draft-resume"}));
    EXPECT_EQ(ok("task.lifecycle.policy"), describe_lifecycle_policy());
}

TEST_F(TaskMethodsTest, TheStoreOutlivesARestartAndRunningTasksPause) {
    StoredTask running = stored_task("r1", TaskState::kRunning);
    running.resume.lastHeartbeatUnix = kStoredTime;
    running.lastErrorCode = "E_KEPT";
    StoredTask other = stored_task("r2", TaskState::kRunning, 7);
    core_.write_file(
        "tasks/tasks.json",
        store_text({running, other, stored_task("c1", TaskState::kCancelRequested)}, 5));
    start();
    json list = ok("task.list");
    // Both running tasks are paused in a single write: the generation goes from 5 to 6, while r1
    // goes from revision 3 to 4 and r2 from 7 to 8.
    EXPECT_EQ(list["generation"], 6);
    json r1 = ok("task.get", {{"taskId", "r1"}});
    EXPECT_EQ(r1["state"], "PAUSED");
    EXPECT_EQ(r1["revision"], 4);
    EXPECT_EQ(r1["resume"]["restartCount"], 1);
    EXPECT_EQ(r1["resume"]["resumeRequired"], true);
    EXPECT_EQ(r1["resume"]["lastPauseReason"], "CORE_RESTART_RECOVERY");
    // Recovery clears the heartbeat, which belonged to the run that ended, but keeps the last
    // error code.
    EXPECT_TRUE(r1["resume"]["lastHeartbeatUnix"].is_null());
    EXPECT_EQ(r1["lastErrorCode"], "E_KEPT");
    EXPECT_GT(r1["updatedUnix"].get<std::uint64_t>(), kStoredTime);
    EXPECT_EQ(ok("task.get", {{"taskId", "r2"}})["revision"], 8);
    EXPECT_EQ(ok("task.get", {{"taskId", "c1"}})["state"], "CANCEL_REQUESTED");

    stage("g1");
    create("t1");
    ok("task.update", {{"taskId", "t1"}, {"expectedRevision", 1}, {"patch", {{"title", "kept"}}}});
    // Nothing is running at this point, so the second start has nothing to recover. The comparison
    // includes the generation, so even a write without changes would show.
    const json before = ok("task.list");
    ASSERT_TRUE(core_.stop());
    start();
    EXPECT_EQ(ok("task.list"), before);
}

TEST(TaskStoreStart, ADamagedStoreStopsTheStart) {
    StoredTask valid = stored_task("t1", TaskState::kDraft);
    std::string mismatched = store_text({valid});
    // Swaps the 7 characters of the key and its opening brace, so the record inside still says t1.
    // It relies on the serializer's spacing: if the text were not found, `replace` would throw.
    mismatched.replace(mismatched.find("\"t1\": {"), 7, "\"t2\": {");
    StoredTask bad_title = valid;
    bad_title.title = "a\nb";
    struct Case {
        std::string text;
        std::string error;
    };
    // The errors are openings, as the parser's own detail may follow. The byte 0xff is not valid
    // UTF-8, so that file already fails at reading. 16777217 blanks are one byte over 16 MiB and
    // are refused for size, not as bad JSON.
    const Case cases[] = {
        {"{", "invalid task store JSON: "},
        {R"({"generation":0,"records":{}})", "task store schemaVersion is missing"},
        {R"({"schemaVersion":1.0,"generation":0,"records":{}})",
         "task store schemaVersion is missing"},
        {R"({"schemaVersion":2,"generation":0,"records":{}})",
         "unsupported task store schema version 2"},
        {R"({"schemaVersion":1,"generation":-1,"records":{}})",
         "invalid task store document: invalid value: integer `-1`, expected u64"},
        {mismatched, "task store key does not match taskId"},
        {store_text({bad_title}), "title contains forbidden control separators"},
        {"{\"schemaVersion\":1,\"generation\":0,\"records\":{},\"x\":\"\xff\"}",
         "cannot read task store: "},
        {std::string(16777217, ' '), "task store exceeds the 16 MiB safety limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A data folder of its own for each case, so no file or lock from an earlier failed start
        // can affect the next.
        CoreFixture core;
        core.write_file("tasks/tasks.json", c.text);
        const ProgramRun run = core.run({});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("Kelvra AI Core error: " + c.error), std::string::npos) << run.err;
        // A store that cannot be read is left byte for byte as it was, and the failed start leaves
        // no lock file behind.
        EXPECT_EQ(core.read_file("tasks/tasks.json"), std::optional<std::string>(c.text));
        EXPECT_FALSE(fs::exists(core.path("runtime/core.lock")));
    }
    // Exactly 16 MiB is read: an empty store padded with blanks.
    CoreFixture core;
    // Blanks after a JSON document are allowed, so the padding changes only the size: 16777216 is
    // 16 times 1024 times 1024.
    std::string padded = R"({"schemaVersion":1,"generation":0,"records":{}})";
    padded.resize(16777216, ' ');
    core.write_file("tasks/tasks.json", padded);
    ASSERT_TRUE(core.start());
    EXPECT_TRUE(core.stop());
}

TEST(TaskStoreStart, AStagedFileIsTakenOverOrDiscarded) {
    CoreFixture core;
    const std::string staged = store_text({stored_task("s1", TaskState::kDraft)}, 9);
    // There is no `tasks.json` yet, so the staged file is taken as the store and its generation 9
    // is what the list answers.
    core.write_file("tasks/tasks.json.new", staged);
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.call("task.list").result->at("generation"), 9);
    ASSERT_TRUE(core.stop());

    // Now a store exists, and it wins although the staged file has the higher generation 42. The
    // staged file is removed.
    core.write_file("tasks/tasks.json.new", store_text({}, 42));
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.call("task.list").result->at("generation"), 9);
    EXPECT_FALSE(fs::exists(core.path("tasks/tasks.json.new")));
    ASSERT_TRUE(core.stop());
}

// Sixteen clients edit one task, all naming the same revision: the lock
// lets exactly one of them through.
TEST_F(TaskMethodsTest, SixteenRacingUpdatesOneWins) {
    start();
    stage("g1");
    create("t1");
    std::atomic<int> won{0}, conflicted{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        // `i` is captured by value because the loop goes on while the threads run; the counters
        // are shared by reference and therefore atomic.
        clients.emplace_back([&, i] {
            CoreResponse r =
                core_.call("task.update", {{"taskId", "t1"},
                                           {"expectedRevision", 1},
                                           {"patch", {{"title", "client " + std::to_string(i)}}}});
            if (r.ok) {
                ++won;
            } else if (r.error && r.error->code == "TASK_REVISION_CONFLICT" &&
                       r.error->message == "REVISION_CONFLICT expected=1 actual=2") {
                ++conflicted;
            } else {
                ++other;
            }
        });
    }
    // All clients have to be finished before the counters are read and before these locals go
    // away.
    for (auto& c : clients) c.join();
    EXPECT_EQ(won.load(), 1);
    // The losers must all report `actual=2`, so they were judged against the winner's stored edit.
    // Any other failure would land in `other`.
    EXPECT_EQ(conflicted.load(), 15);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}})["revision"], 2);
}

}  // namespace
}  // namespace kelvra::testing
