// The checkpoint methods through a real kelvra-ai-core and real files:
// create, read back through the task, verify; the refusals in their order;
// the 512th and 513th checkpoint; and captures cut short by SIGKILL, at named
// steps and at random moments, which must never leave a checkpoint that
// verifies wrongly or a half one that is counted.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"
#include "e2e/core_fixture_support.h"
#include "protocol/crypto.h"
#include "protocol/text.h"
#include "support/test_seed.h"
#include "tasks/task_json.h"
#include "tasks/task_records.h"
#include "tasks/task_store.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls go to a running Core, and the answers are compared with what the checkpoint library and
// the audit records show on disk. Tests start the Core themselves, since some must change its
// files or environment first. The usual path is stage a grant, activate it, create a task bound to
// the activated revision, then capture. Revisions tie these steps together: staging leaves g1 at
// 1, activation at 2 and revocation at 3, while a new task starts at 1 and moves up when a
// checkpoint is attached. The crash tests share one consistency check, run after the restart.
class CheckpointMethodsTest : public CoreMethodTest {
  protected:
    // The Core is not started here. src is what the tests' grant makes readable; docs lies in the
    // workspace but outside the readable paths, so a file there is refused by the grant and not
    // for being absent.
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
        fs::create_directories(workspace_ + "/docs");
    }

    // gtest's ASSERT macros return from the function they stand in, so a failed start ends this
    // helper and is recorded, but the calling test runs on.
    void start() { ASSERT_TRUE(core_.start()); }

    // The grant stays inactive at revision 1 until GRANT_ACTIVATE is approved against that
    // revision. src/secret sits inside the readable src, so a refusal there can only come from the
    // protected list. repository.write is allowed too, which lets a test create a task that asks
    // for writing alone.
    void stage(const std::string& id) {
        ok("guard.grant.stage",
           {{"grant",
             {{"schemaVersion", 1},
              {"grantId", id},
              {"root", workspace_},
              {"readablePaths", {"src"}},
              {"protectedPaths", {"src/secret"}},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
    }

    // A DRAFT task bound to grant g1 at `grant_revision`.
    json create_task(const std::string& id, std::uint64_t grant_revision,
                     json capabilities = {"repository.read"}) {
        // The default for capabilities becomes a one-element JSON array, not a plain string, which
        // is the shape sent here. The new task is at revision 1, the value a first checkpoint must
        // name.
        return ok("task.create", {{"task",
                                   {{"taskId", id},
                                    {"title", "Snapshot the sources"},
                                    {"objective", "Keep a copy before changing them"},
                                    {"grantId", "g1"},
                                    {"grantRevision", grant_revision},
                                    {"requestedCapabilities", capabilities}}}});
    }

    // Staged, activated grant g1 (revision 2) and task t1 bound to it.
    void active_grant_and_task() {
        // The order matters: activation moves g1 from revision 1 to 2, and the task must name 2. A
        // task created before activation would name 1 and be refused once the grant moves on.
        stage("g1");
        approve("GRANT_ACTIVATE", "g1", 1);
        create_task("t1", 2);
    }

    // The tests use this folder for direct library calls as well as for looking at files, so it
    // has to be the one the Core writes to.
    std::string root() const { return core_.data_root() + "/managed/checkpoints"; }

    // Asks the library, not the Core, so the number reflects the folders on disk even where a
    // request failed.
    std::size_t counted() const { return *count_checkpoints(default_env(), root()); }

    // Searches the dumped text of the records for the event name. The quotes around it keep a
    // longer name that merely contains it from matching, and a record adds at most one however
    // often the name occurs.
    std::size_t audit_count(const std::string& event_type) const {
        std::size_t n = 0;
        for (const json& record : audit_records()) {
            n += record.dump().find("\"" + event_type + "\"") != std::string::npos;
        }
        return n;
    }
};

TEST_F(CheckpointMethodsTest, CreateAttachesToTheTaskAndVerifies) {
    start();
    active_grant_and_task();
    const std::string a = "int main() { return 0; }\n";
    write_bytes(workspace_ + "/src/a.cpp", a);
    write_bytes(workspace_ + "/src/sub/b.txt", "");

    // The second path is written with a doubled slash and a dot segment, and must come back as
    // src/sub/b.txt. The stored relative path is the normalized one, not the caller's spelling.
    json created = ok("checkpoint.create", {{"taskId", "t1"},
                                            {"expectedTaskRevision", 1},
                                            {"paths", {"src/a.cpp", "src//sub/./b.txt"}}});
    const json& cp = created["checkpoint"];
    const std::string id = cp["checkpointId"];
    EXPECT_TRUE(validate_checkpoint_id(id));
    EXPECT_EQ(cp["kind"], "CONTENT_SNAPSHOT");
    EXPECT_EQ(cp["taskId"], "t1");
    // The checkpoint keeps the task revision it was captured from, 1, although attaching it takes
    // the task to 2 in the same call.
    EXPECT_EQ(cp["taskRevision"], 1);
    EXPECT_EQ(cp["grantId"], "g1");
    EXPECT_EQ(cp["grantRevision"], 2);
    EXPECT_EQ(cp["totalBytes"], a.size());
    EXPECT_EQ(cp["verified"], true);
    // Comparing the whole array, and not single fields, also fixes the order of the files and
    // fails on an additional field or entry.
    EXPECT_EQ(cp["files"],
              json::parse(R"([{"bytes":)" + std::to_string(a.size()) +
                          R"(,"relativePath":"src/a.cpp","sha256":")" + sha256_hex(a) +
                          R"("},{"bytes":0,"relativePath":"src/sub/b.txt","sha256":")" +
                          sha256_hex("") + "\"}]"));

    const json& task = created["task"];
    // Attaching counts as a change to the task, so 1 becomes 2 while the state stays DRAFT. A
    // caller that wants another checkpoint has to pass the new revision.
    EXPECT_EQ(task["revision"], 2);
    EXPECT_EQ(task["state"], "DRAFT");
    EXPECT_EQ(task["resume"]["lastCheckpointId"], id);
    ASSERT_EQ(task["checkpointRefs"].size(), 1u);
    const json& ref = task["checkpointRefs"][0];
    EXPECT_EQ(ref["checkpointId"], id);
    EXPECT_EQ(ref["kind"], "CONTENT_SNAPSHOT");
    EXPECT_EQ(ref["locator"], "kelvra-ai://checkpoint/" + id);
    // The reference carries the checkpoint's own evidence hash and creation time, which ties the
    // task record to this capture by more than its id.
    EXPECT_EQ(ref["evidenceHash"], cp["evidenceHash"]);
    EXPECT_EQ(ref["createdUnix"], cp["createdUnix"]);
    // The task in the create response must equal what get and list return, so a caller can use it
    // without reading the task again.
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}}), task);
    EXPECT_EQ(ok("task.list")["records"][0], task);

    // On disk: the sealed folder with the files' bytes.
    EXPECT_EQ(read_bytes(root() + "/" + id + "/blobs/00000000.bin"), a);
    EXPECT_EQ(counted(), 1u);
    // A successful create leaves two records, the request and the verification. The later explicit
    // verify adds another CHECKPOINT_VERIFIED, which is why that count reaches 2 below.
    EXPECT_EQ(audit_count("CHECKPOINT_CREATE_REQUESTED"), 1u);
    EXPECT_EQ(audit_count("CHECKPOINT_VERIFIED"), 1u);

    json verified = ok("checkpoint.verify", {{"checkpointId", id}});
    EXPECT_EQ(verified["checkpoint"], cp);
    EXPECT_EQ(verified["taskReferenceVerified"], true);
    EXPECT_EQ(verified["currentGrantBindingMatches"], true);
    EXPECT_EQ(verified["currentGrantRevision"], 2);
    EXPECT_EQ(verified["currentGrantState"], "ACTIVE");
    EXPECT_EQ(audit_count("CHECKPOINT_VERIFIED"), 2u);

    // The old revision no longer binds.
    CoreError stale =
        fails("checkpoint.create",
              {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/a.cpp"}}});
    EXPECT_EQ(stale.code, "TASK_REVISION_CONFLICT");
    EXPECT_EQ(stale.message, "checkpoint binds task revision 1 but current revision is 2");

    // A revoked grant: the checkpoint still verifies, the binding no longer matches.
    approve("GRANT_REVOKE", "g1", 2);
    json after = ok("checkpoint.verify", {{"checkpointId", id}});
    EXPECT_EQ(after["currentGrantBindingMatches"], false);
    EXPECT_EQ(after["currentGrantState"], "REVOKED");
    // Revocation was approved against revision 2 and moved the grant to 3. The checkpoint still
    // names 2, so the binding differs in revision as well as state.
    EXPECT_EQ(after["currentGrantRevision"], 3);

    // The checkpoint and its reference survive a restart.
    ASSERT_TRUE(core_.stop());
    start();
    EXPECT_EQ(ok("checkpoint.verify", {{"checkpointId", id}})["checkpoint"], cp);

    // Tampering is caught.
    write_bytes(root() + "/" + id + "/blobs/00000000.bin", "int main() { return 1; }\n");
    // The replacement text has the same 25 bytes as the original and differs in one digit, so a
    // size check would pass and only the hash reveals the change.
    CoreError tampered = fails("checkpoint.verify", {{"checkpointId", id}});
    EXPECT_EQ(tampered.code, "CHECKPOINT_VERIFY_FAILED");
    EXPECT_EQ(tampered.message, "checkpoint blob hash mismatch for src/a.cpp");
}

// No grant or task exists in this test, so a request that passes the parameter checks ends at the
// task lookup. The rows thereby show the order: task id, revision, paths, then the lookup.
TEST_F(CheckpointMethodsTest, ParameterRefusals) {
    start();
    struct Case {
        std::string method;
        json params;
        std::string code;
        std::string message;
    };
    const json good_paths = {"src/a"};
    // Rows often leave out later parameters on purpose: with only taskId given, the revision is
    // what gets reported. The revision must be a non-negative integer, so 2.0, "2" and -1 are
    // refused, while 0 passes this check and reaches TASK_NOT_FOUND. The nested array is spelled
    // with json::array because a braced pair of strings inside braces would become an object. For
    // verify, a malformed id is refused as invalid, whereas a well-formed unknown one fails on its
    // manifest.
    const std::vector<Case> cases = {
        {"checkpoint.create", nullptr, "INVALID_TASK_ID", "params.taskId is required"},
        {"checkpoint.create", json::array(), "INVALID_TASK_ID", "params.taskId is required"},
        {"checkpoint.create", {{"taskId", 1}}, "INVALID_TASK_ID", "params.taskId is required"},
        {"checkpoint.create",
         {{"taskId", "t"}},
         "INVALID_TASK_REVISION",
         "params.expectedTaskRevision is required"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 2.0}},
         "INVALID_TASK_REVISION",
         "params.expectedTaskRevision is required"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", "2"}},
         "INVALID_TASK_REVISION",
         "params.expectedTaskRevision is required"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", -1}},
         "INVALID_TASK_REVISION",
         "params.expectedTaskRevision is required"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 1}},
         "INVALID_CHECKPOINT_PATHS",
         "params.paths must be an array of relative file paths"},
        {"checkpoint.create",
         {{"taskId", "t"},
          {"expectedTaskRevision", 1},
          {"paths", json::array({json::array({"a", "b"})})}},
         "INVALID_CHECKPOINT_PATHS",
         "every checkpoint path must be a string"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 1}, {"paths", json::object()}},
         "INVALID_CHECKPOINT_PATHS",
         "params.paths must be an array of relative file paths"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 1}, {"paths", json::array()}},
         "INVALID_CHECKPOINT_PATHS",
         "checkpoint requires between 1 and 128 files"},
        {"checkpoint.create",
         {{"taskId", "t"},
          {"expectedTaskRevision", 1},
          {"paths", std::vector<std::string>(129, "a")}},
         "INVALID_CHECKPOINT_PATHS",
         "checkpoint requires between 1 and 128 files"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 1}, {"paths", {"src/a", 3}}},
         "INVALID_CHECKPOINT_PATHS",
         "every checkpoint path must be a string"},
        {"checkpoint.create",
         {{"taskId", "t"}, {"expectedTaskRevision", 0}, {"paths", good_paths}},
         "TASK_NOT_FOUND",
         "task was not found"},
        {"checkpoint.create",
         {{"taskId", "bad id!"}, {"expectedTaskRevision", 0}, {"paths", good_paths}},
         "INVALID_TASK_ID",
         ""},
        {"checkpoint.verify", nullptr, "INVALID_CHECKPOINT_ID", "params.checkpointId is required"},
        {"checkpoint.verify",
         {{"checkpointId", 5}},
         "INVALID_CHECKPOINT_ID",
         "params.checkpointId is required"},
        {"checkpoint.verify",
         {{"checkpointId", "cp-" + std::string(32, 'a') + ".new"}},
         "CHECKPOINT_VERIFY_FAILED",
         "checkpointId is invalid"},
        {"checkpoint.verify",
         {{"checkpointId", " cp-" + std::string(32, 'a')}},
         "CHECKPOINT_VERIFY_FAILED",
         "checkpointId is invalid"},
        {"checkpoint.verify",
         {{"checkpointId", "cp-" + std::string(32, 'a')}},
         "CHECKPOINT_VERIFY_FAILED",
         "cannot stat checkpoint manifest: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        CoreError e = fails(c.method, c.params);
        EXPECT_EQ(e.code, c.code) << c.params.dump();
        // A row with an empty message checks the code alone.
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message) << c.params.dump();
        }
    }
    EXPECT_EQ(audit_count("CHECKPOINT_CREATE_REQUESTED"), 0u);
}

TEST_F(CheckpointMethodsTest, TaskGrantAndGuardRefusalsWriteNothing) {
    start();
    stage("g1");
    write_bytes(workspace_ + "/src/a", "a");
    write_bytes(workspace_ + "/src/secret/key", "k");
    write_bytes(workspace_ + "/docs/d", "d");
    write_bytes(core_.localappdata() + "/outside", "o");
    // Bound to revision 1 while g1 is merely staged. The same task serves two refusals: first the
    // grant is not active, then, after activation, the grant is at 2 and the task still names 1.
    create_task("pending", 1);
    // Taking paths as json lets the calls below pass a braced list, which turns into an array.
    auto create = [&](const std::string& task, std::uint64_t revision, json paths) {
        return fails("checkpoint.create",
                     {{"taskId", task}, {"expectedTaskRevision", revision}, {"paths", paths}});
    };
    CoreError pending = create("pending", 1, {"src/a"});
    EXPECT_EQ(pending.code, "GRANT_NOT_ACTIVE");
    EXPECT_EQ(pending.message,
              "physical checkpoint creation requires the exact active grant revision");

    approve("GRANT_ACTIVATE", "g1", 1);
    // Expected task revision 1 is still right here, because the refused attempt did not change the
    // task.
    CoreError moved = create("pending", 1, {"src/a"});
    EXPECT_EQ(moved.code, "GRANT_REVISION_CONFLICT");
    EXPECT_EQ(moved.message, "task binds grant revision 1 but current revision is 2");

    create_task("t1", 2);
    // The grant allows repository.write, so creating this task succeeds. The capture is what needs
    // repository.read, and the grant having it is not enough when the task did not request it.
    create_task("writer", 2, {"repository.write"});
    CoreError capability = create("writer", 1, {"src/a"});
    EXPECT_EQ(capability.code, "TASK_CAPABILITY_NOT_GRANTED");
    EXPECT_EQ(capability.message, "task must request repository.read before checkpoint capture");

    // Four ways out of the readable area: a folder not granted, a climb with dot-dot, an absolute
    // path, and a protected subfolder. The allowed src/a goes first in the request, so one denied
    // path must refuse the whole capture.
    for (const json& path : {json("docs/d"), json("../outside"),
                             json(core_.localappdata() + "/outside"), json("src/secret/key")}) {
        CoreError denied = create("t1", 1, {"src/a", path});
        EXPECT_EQ(denied.code, "CHECKPOINT_PATH_DENIED") << path;
        EXPECT_NE(denied.message.find(": "), std::string::npos) << denied.message;
        // The first colon in the message must be the one followed by a space, so no other colon
        // may come before that separator.
        EXPECT_EQ(denied.message.find(":"), denied.message.find(": ")) << denied.message;
    }

    // The two spellings differ as text but normalize to the same path, so duplicates have to be
    // looked for after normalization.
    CoreError duplicate = create("t1", 1, {"src/a", "src/./a"});
    EXPECT_EQ(duplicate.code, "CHECKPOINT_INPUT_INVALID");
    EXPECT_EQ(duplicate.message, "checkpoint contains duplicate relative paths");
    fs::create_directories(workspace_ + "/src/dir");
    // The path is inside the readable area, so the grant admits it and the refusal comes from the
    // input check: a directory is not a file to capture.
    CoreError directory = create("t1", 1, {"src/dir"});
    EXPECT_EQ(directory.code, "CHECKPOINT_INPUT_INVALID");
    // One byte over the limit, so the test would notice a check that is off by one in the lenient
    // direction.
    write_bytes(workspace_ + "/src/big", std::string(kCheckpointMaxFileBytes + 1, 'b'));
    CoreError big = create("t1", 1, {"src/big"});
    EXPECT_EQ(big.code, "CHECKPOINT_INPUT_INVALID");
    EXPECT_EQ(big.message, "checkpoint source exceeds the 8 MiB per-file limit: src/big");

    // These refusals all come before the request is recorded, unlike a full store, which is
    // noticed after that.
    EXPECT_EQ(audit_count("CHECKPOINT_CREATE_REQUESTED"), 0u);
    EXPECT_EQ(counted(), 0u);
    // Stricter than the count: a leftover staging folder or stray file in the root would fail this
    // as well.
    EXPECT_TRUE(fs::is_empty(root()));
}

// Tasks in every state a store can hold at start (a RUNNING task is paused by
// the store's restart recovery, so it is not among them).
TEST_F(CheckpointMethodsTest, OnlyTasksAtRestOrWaitingAreCheckpointed) {
    start();
    stage("g1");
    approve("GRANT_ACTIVATE", "g1", 1);
    // The store file is replaced by hand below, so the Core must be down while that happens and
    // read the new content at its next start.
    ASSERT_TRUE(core_.stop());
    write_bytes(workspace_ + "/src/a", "a");
    TaskStoreDocument document;
    document.generation = 3;
    const std::vector<std::pair<TaskState, bool>> states = {{TaskState::kDraft, true},
                                                            {TaskState::kWaitingApproval, true},
                                                            {TaskState::kReady, true},
                                                            {TaskState::kPaused, true},
                                                            {TaskState::kCancelRequested, false},
                                                            {TaskState::kCanceled, false},
                                                            {TaskState::kSucceeded, false},
                                                            {TaskState::kFailed, false}};
    // The state's name doubles as the task id, which is how the second loop finds the record
    // again. Revision 3 and the binding to g1 at its active revision 2 are valid for each task,
    // leaving the state as the one reason to refuse.
    for (const auto& [state, admitted] : states) {
        StoredTask t;
        t.taskId = std::string(task_state_name(state));
        t.revision = 3;
        t.state = state;
        t.grantBinding = {"g1", 2};
        t.title = "title";
        t.objective = "objective";
        t.requestedCapabilities = {"repository.read"};
        t.createdUnix = 1'700'000'000;
        t.updatedUnix = 1'700'000'000;
        // The cancel and completion times are set just for the states they belong to, so that a
        // record does not contradict its own state.
        if (state == TaskState::kCancelRequested) t.cancelRequestedUnix = 1'700'000'000;
        if (is_terminal_task_state(state)) t.completedUnix = 1'700'000'000;
        document.records.emplace(t.taskId, t);
    }
    core_.write_file("tasks/tasks.json", serialize_task_store(document));
    start();
    for (const auto& [state, admitted] : states) {
        const std::string id(task_state_name(state));
        CoreResponse r =
            core_.call("checkpoint.create",
                       {{"taskId", id}, {"expectedTaskRevision", 3}, {"paths", {"src/a"}}});
        if (admitted) {
            EXPECT_TRUE(r.ok) << id << ": " << (r.error ? r.error->message : "");
            if (r.ok) {
                // A checkpoint must not move the task along: a PAUSED task, for instance, is still
                // paused afterwards.
                EXPECT_EQ(r.result->at("task").at("state"), id);
            }
        } else {
            // A fatal check, because the next lines read the error, which a successful response
            // need not have.
            ASSERT_FALSE(r.ok) << id;
            EXPECT_EQ(r.error->code, "TASK_STATE_NOT_CHECKPOINTABLE") << id;
            EXPECT_EQ(r.error->message, "task state is not eligible for checkpoint creation");
        }
    }
    // Four of the eight states are admitted and give one folder apiece; the four refused ones must
    // add none.
    EXPECT_EQ(counted(), 4u);
}

TEST_F(CheckpointMethodsTest, FiveHundredTwelfthFitsAndTheNextIsRefused) {
    start();
    active_grant_and_task();
    write_bytes(workspace_ + "/src/tiny", "t");
    // 511 folders already counted (the store does not look inside them).
    for (int i = 0; i < 511; ++i) fs::create_directory(root() + "/cp-" + std::to_string(i));
    // The 511 empty folders plus this capture make exactly 512, so the limit itself is still
    // allowed.
    json last = ok("checkpoint.create",
                   {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/tiny"}}});
    EXPECT_EQ(counted(), 512u);
    // Revision 2 is needed here because the capture above raised it; with 1 the request would fail
    // as stale before it got to the full store.
    CoreError full =
        fails("checkpoint.create",
              {{"taskId", "t1"}, {"expectedTaskRevision", 2}, {"paths", {"src/tiny"}}});
    EXPECT_EQ(full.code, "CHECKPOINT_CREATE_FAILED");
    EXPECT_EQ(full.message, "checkpoint store reached the 512-checkpoint safety limit");
    // The request was recorded before the capture refused; nothing was attached.
    EXPECT_EQ(audit_count("CHECKPOINT_CREATE_REQUESTED"), 2u);
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}})["revision"], 2);
    EXPECT_EQ(counted(), 512u);
    // The ceiling is permanent: a restart does not lift it.
    ASSERT_TRUE(core_.stop());
    start();
    EXPECT_EQ(fails("checkpoint.create",
                    {{"taskId", "t1"}, {"expectedTaskRevision", 2}, {"paths", {"src/tiny"}}})
                  .message,
              "checkpoint store reached the 512-checkpoint safety limit");
    // A full store refuses new captures only; the checkpoints already in it can still be verified.
    EXPECT_TRUE(
        ok("checkpoint.verify",
           {{"checkpointId", last["checkpoint"]["checkpointId"]}})["taskReferenceVerified"]);
}

TEST_F(CheckpointMethodsTest, UnattachedCheckpointDoesNotMatchItsTask) {
    start();
    active_grant_and_task();
    write_bytes(workspace_ + "/src/a", "a");
    // A checkpoint for t1 that no task refers to, as a failed attach leaves it.
    auto orphan = create_checkpoint(
        default_env(), root(),
        {"t1", 1, "g1", 2, {{"src/a", fs::canonical(workspace_ + "/src/a").string()}}},
        1'700'000'000);
    // The checkpoint was made by calling the library from the test process, which skips the attach
    // step the Core performs. It is intact on disk, so the refusal below is about the missing task
    // reference, not the content.
    ASSERT_TRUE(orphan) << orphan.error();
    CoreError mismatch = fails("checkpoint.verify", {{"checkpointId", orphan->checkpointId}});
    EXPECT_EQ(mismatch.code, "CHECKPOINT_REFERENCE_MISMATCH");
    EXPECT_EQ(mismatch.message, "durable task reference does not match the physical checkpoint");

    auto strange = create_checkpoint(
        default_env(), root(),
        {"nobody", 1, "g1", 2, {{"src/a", fs::canonical(workspace_ + "/src/a").string()}}},
        1'700'000'000);
    ASSERT_TRUE(strange);
    // Here the named task does not exist at all, which gets its own code, apart from a task that
    // exists but does not refer to the checkpoint.
    CoreError no_task = fails("checkpoint.verify", {{"checkpointId", strange->checkpointId}});
    EXPECT_EQ(no_task.code, "CHECKPOINT_TASK_NOT_FOUND");
    EXPECT_EQ(no_task.message, "checkpoint task record was not found");
}

// Whatever a killed capture left: every counted checkpoint verifies, and every
// acknowledged one is there, verified and attached.
void expect_store_consistent(CheckpointMethodsTest* test, const std::string& root,
                             const std::set<std::string>& acknowledged, const json& task,
                             const std::string& label) {
    (void)test;
    std::set<std::string> counted_ids;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // A capture cut short may leave a folder ending in .new, which is tolerated and not
        // counted. The symlink test is separate because is_directory follows links and would
        // accept a link to a folder.
        if (!entry.is_directory() || entry.is_symlink() || !name.starts_with("cp-") ||
            name.ends_with(".new")) {
            continue;
        }
        counted_ids.insert(name);
        auto verified = load_verified_checkpoint(default_env(), root, name);
        EXPECT_TRUE(verified) << label << ": " << name << ": " << verified.error();
    }
    std::set<std::string> referenced;
    for (const json& ref : task["checkpointRefs"]) referenced.insert(ref["checkpointId"]);
    for (const std::string& id : acknowledged) {
        EXPECT_TRUE(counted_ids.contains(id)) << label << ": acknowledged " << id << " is gone";
        EXPECT_TRUE(referenced.contains(id)) << label << ": acknowledged " << id << " not attached";
    }
    // Checked in this direction only. A counted checkpoint without a reference is accepted, since
    // a kill can fall between the commit and the attach; a reference to a missing folder is not.
    for (const std::string& id : referenced) {
        EXPECT_TRUE(counted_ids.contains(id)) << label << ": task refers to missing " << id;
    }
}

TEST_F(CheckpointMethodsTest, KilledAtEachNamedCaptureStepLeavesNothingThatLies) {
    start();
    active_grant_and_task();
    json paths = json::array();
    for (int i = 0; i < 3; ++i) {
        // The files differ in both size and content: 1000 bytes of a, 1001 of b and 1002 of c.
        write_bytes(workspace_ + "/src/f" + std::to_string(i), std::string(1000 + i, 'a' + i));
        paths.push_back("src/f" + std::to_string(i));
    }
    // The crash step is passed through the environment, which a process receives when it starts,
    // so the running Core has to go first.
    ASSERT_TRUE(core_.stop());
    std::set<std::string> acknowledged;
    for (const char* step :
         {"checkpoint.staging_created", "checkpoint.blob_written", "checkpoint.manifest_written",
          "checkpoint.staging_flushed", "checkpoint.committed", "checkpoint.root_flushed"}) {
        ::setenv("KELVRA_CRASH_AT", step, 1);
        // This Core inherits the variable. It is cleared straight afterwards so that the restart
        // later in the round runs without a crash point.
        start();
        ::unsetenv("KELVRA_CRASH_AT");
        // Read anew in each round, so the request names the current revision whatever the previous
        // crash left behind.
        const json task = ok("task.get", {{"taskId", "t1"}});
        CoreResponse r = core_.call(
            "checkpoint.create",
            {{"taskId", "t1"}, {"expectedTaskRevision", task["revision"]}, {"paths", paths}});
        EXPECT_FALSE(r.ok) << step;
        // 137 is 128 + 9, the usual exit code for SIGKILL. It shows that the named step was
        // reached; a Core that merely refused the request would not end this way.
        EXPECT_EQ(core_.wait_exit(), 137) << step;  // ended by the crash point
        core_.kill_hard();
        start();
        // No create is acknowledged inside this loop, so the set is empty and the check covers the
        // other two rules: counted checkpoints verify, and references have their folders.
        expect_store_consistent(this, root(), acknowledged, ok("task.get", {{"taskId", "t1"}}),
                                step);
        ASSERT_TRUE(core_.stop());
    }
    // A clean capture still works after all of that.
    start();
    const json task = ok("task.get", {{"taskId", "t1"}});
    json created =
        ok("checkpoint.create",
           {{"taskId", "t1"}, {"expectedTaskRevision", task["revision"]}, {"paths", paths}});
    acknowledged.insert(created["checkpoint"]["checkpointId"].get<std::string>());
    expect_store_consistent(this, root(), acknowledged, ok("task.get", {{"taskId", "t1"}}),
                            "clean");
}

TEST_F(CheckpointMethodsTest, KilledAtRandomMomentsDuringCaptureLeavesNothingThatLies) {
    start();
    active_grant_and_task();
    json paths = json::array();
    // Sizes cycle through 64, 128, 192 and 256 KiB, six files of each, 3840 KiB in all. That gives
    // the capture enough work for a kill to land in the middle of it.
    for (int i = 0; i < 24; ++i) {
        write_bytes(workspace_ + "/src/r" + std::to_string(i),
                    std::string(static_cast<std::size_t>(64 * 1024 * (1 + i % 4)), 'r'));
        paths.push_back("src/r" + std::to_string(i));
    }
    const unsigned seed = kelvra::testing::test_seed();
    // A failure prints the seed, so the same sequence of delays can be run again, though where a
    // kill lands still depends on timing.
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::mt19937 random(seed);
    std::set<std::string> acknowledged;
    for (int round = 0; round < 8; ++round) {
        const std::string label = "round " + std::to_string(round);
        const json task = ok("task.get", {{"taskId", "t1"}});
        // Copied before the thread starts, since the restart at the end of the round gives the
        // Core a new process.
        const pid_t pid = core_.pid();
        // The remainder gives 0 to 39999 microseconds, just under 40 ms; a draw of 123456 becomes
        // 3456. The kill may come before, during or after the capture, and the checks hold for all
        // three.
        const auto delay = std::chrono::microseconds(random() % 40000);
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(delay);  // a random moment, not a wait for an event
            ::kill(pid, SIGKILL);
        });
        CoreResponse r = core_.call(
            "checkpoint.create",
            {{"taskId", "t1"}, {"expectedTaskRevision", task["revision"]}, {"paths", paths}});
        // Joining before the restart ensures the signal has been sent to the old process, and a
        // std::thread destroyed while joinable would end the test program.
        killer.join();
        // The answer can win the race against the kill. Only then has the Core promised the
        // checkpoint; without an answer it may exist or not.
        if (r.ok)
            acknowledged.insert(r.result->at("checkpoint").at("checkpointId").get<std::string>());
        core_.kill_hard();
        start();
        // The set grows over the rounds, so a later kill must not lose a checkpoint acknowledged
        // in an earlier one.
        expect_store_consistent(this, root(), acknowledged, ok("task.get", {{"taskId", "t1"}}),
                                label);
    }
}

}  // namespace
}  // namespace kelvra::testing
