// A Core with no descriptor left for a step answers that as its own failure
// (CORE_OUT_OF_DESCRIPTORS), never as a state of the grant, the path or the
// file the step meant to open; the call changes nothing, and once
// descriptors are free again the same call answers. The Core runs short for
// real: while it waits, its soft descriptor limit is lowered to leave
// exactly two descriptor numbers free. That is enough for each step of these
// calls before the guard and for the audit record after it, and one short of
// a walk through a link inside the workspace (the root, the folder the link
// leads to, and the entry below it). The proof of a stored checkpoint opens
// one file at a time, so the calls whose first open is that proof run with
// none free.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture_support.h"
#include "protocol/socket_io.h"
#include "protocol/strict_json.h"
#include "protocol/wire_protocol.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
// Only a hang reaches this.
constexpr auto kHangBound = 120s;

std::set<int> open_descriptor_numbers(pid_t pid) {
    std::set<int> out;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// Lowers the soft descriptor limit of process `pid` so that exactly `free`
// descriptor numbers below it are unused, and gives the old limit back at
// release. Only while `pid` opens nothing of its own accord: it waits for
// a request, or is stopped.
class DescriptorSqueeze {
  public:
    DescriptorSqueeze(pid_t pid, int free) : pid_(pid) {
        if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &before_) != 0) return;
        const std::set<int> open = open_descriptor_numbers(pid);
        rlim_t limit = 0;
        for (int left = free;; ++limit) {
            if (open.contains(static_cast<int>(limit))) continue;
            if (left == 0) break;
            --left;
        }
        rlimit lowered = before_;
        lowered.rlim_cur = limit;
        set_ = limit <= before_.rlim_cur && ::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
    }
    ~DescriptorSqueeze() { release(); }
    DescriptorSqueeze(const DescriptorSqueeze&) = delete;
    DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;
    void release() {
        if (set_) (void)::prlimit(pid_, RLIMIT_NOFILE, &before_, nullptr);
        set_ = false;
    }
    bool set() const { return set_; }

  private:
    pid_t pid_;
    rlimit before_{};
    bool set_ = false;
};

uint16_t port_of(const std::string& address) {
    return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

// The bytes the Core has not read yet on its side of the connection from
// `client_port` (/proc/net/tcp), or nullopt when there is no such side.
std::optional<unsigned long> unread_by_core(uint16_t core_port, uint16_t client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (port_of(local) != core_port || port_of(remote) != client_port) continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// An owner request the Core has read all of but its closing newline: the
// Core holds the connection (its descriptor taken) and runs the request
// once the newline comes.
class HeldRequest {
  public:
    HeldRequest(CoreFixture& core, std::string_view method, const json& params) {
        std::string line =
            serialize_core_request(CoreRequest{"held", core.token(), std::string(method), params});
        line.pop_back();  // the newline
        auto address = parse_socket_address("127.0.0.1:" + std::to_string(core.port()));
        if (!address) return;
        auto fd = connect_with_timeout(*address, kHangBound);
        if (!fd) return;
        fd_ = std::move(*fd);
        set_io_timeouts(fd_.get(), kHangBound);
        sockaddr_in own{};
        socklen_t length = sizeof own;
        if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return;
        if (!send_all(fd_.get(), line)) return;
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (unread_by_core(core.port(), ntohs(own.sin_port)) == 0ul) {
                held_ = true;
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    bool held() const { return held_; }
    CoreResponse finish() {
        (void)send_all(fd_.get(), "\n");
        return parse_reply(read_until_closed(fd_.get()));
    }

  private:
    UniqueFd fd_;
    bool held_ = false;
};

// One workspace: src/a.txt, src/notes/n.txt, and "lnk", a link to "src".
// Grant "plain" may read and write everything; grant "linked" also names a
// readable scope through the link, which the guard resolves by walking.
class Scene {
  public:
    Scene() {
        workspace_ = fs::canonical(core_.localappdata()).string() + "/workspace";
        fs::create_directories(workspace_ + "/src/notes");
        write_bytes(workspace_ + "/src/a.txt", "old\n");
        write_bytes(workspace_ + "/src/notes/n.txt", "note\n");
        fs::create_directory_symlink("src", workspace_ + "/lnk");
    }
    CoreFixture& core() { return core_; }
    const std::string& root() const { return workspace_; }
    std::string path(const std::string& relative) const { return workspace_ + "/" + relative; }

    json grant(const std::string& id) const {
        json readable = json::array({"."});
        if (id == "linked") readable.push_back("lnk/notes");
        return {{"schemaVersion", 1},
                {"grantId", id},
                {"root", workspace_},
                {"readablePaths", readable},
                {"writablePaths", {"."}},
                {"allowedCapabilities", {"repository.read", "repository.write"}}};
    }
    // The grant staged and activated (revision 2).
    void activate(const std::string& id) {
        core_.ok("guard.grant.stage", {{"grant", grant(id)}});
        core_.approve("GRANT_ACTIVATE", id, 1);
    }
    // Task `task_id` under the active grant: a draft, or admitted, claimed and
    // running (revision 3) with its session.
    std::string task(const std::string& task_id, const std::string& grant_id, bool running) {
        core_.ok("task.create",
                 {{"task",
                   {{"taskId", task_id},
                    {"title", "Work on files"},
                    {"objective", "Read and change a file"},
                    {"grantId", grant_id},
                    {"grantRevision", 2},
                    {"requestedCapabilities", {"repository.read", "repository.write"}}}}});
        if (!running) return {};
        core_.ok("task.lifecycle.ready", {{"taskId", task_id}, {"expectedRevision", 1}});
        session_ =
            core_.ok("executor.session.claim", {{"taskId", task_id}, {"expectedRevision", 2}})
                .value("sessionId", "");
        core_.ok("task.lifecycle.running",
                 {{"taskId", task_id}, {"expectedRevision", 2}, {"sessionId", session_}});
        return session_;
    }
    const std::string& session() const { return session_; }

    // What the call must leave as it was: the tasks, the grants, the
    // workspace's files and the checkpoints' references.
    json state() {
        json out;
        out["tasks"] = core_.ok("task.list")["tasks"];
        out["grants"] = core_.ok("guard.grant.list")["grants"];
        for (const char* file : {"src/a.txt", "src/notes/n.txt"})
            out[file] = read_bytes(path(file));
        std::vector<std::string> hidden;
        for (const auto& entry : fs::directory_iterator(path("src"))) {
            if (entry.path().filename().string().starts_with(".")) {
                hidden.push_back(entry.path().filename().string());
            }
        }
        out["hidden"] = hidden;
        return out;
    }

  private:
    CoreFixture core_;
    std::string workspace_;
    std::string session_;
};

struct Call {
    std::string method;
    json params;
};

struct Row {
    const char* name;
    // The Core stops at this step, where its limit is lowered; without one,
    // the limit is lowered while the Core waits for the request's newline.
    const char* stopAt;
    // The grant activated for task t1 (none: no grant, no task), and
    // whether t1 runs with a session or stays a draft.
    const char* grant;
    bool running;
    // Made afresh for each attempt (an approval is spent by its attempt).
    std::function<Call(Scene&)> call;
    // The answer once descriptors are free again, and what it changed.
    std::function<void(Scene&, const json&)> answered;
    // Whether the refusal itself is recorded (as a guard decision).
    bool recorded = false;
    // What the row needs beyond the grant and the task.
    std::function<void(Scene&)> prepare = [](Scene&) {};
    // The descriptor numbers left free while the Core runs the call.
    int free = 2;
};

// The call, with the Core two descriptors short of the guard's walk.
CoreResponse call_squeezed(Scene& scene, const Row& row, const Call& call) {
    CoreFixture& core = scene.core();
    if (row.stopAt == nullptr) {
        HeldRequest held(core, call.method, call.params);
        EXPECT_TRUE(held.held());
        DescriptorSqueeze squeeze(core.pid(), row.free);
        EXPECT_TRUE(squeeze.set());
        return held.finish();
    }
    auto answer =
        std::async(std::launch::async, [&] { return core.call(call.method, call.params); });
    EXPECT_TRUE(wait_stopped(core.pid()));
    DescriptorSqueeze squeeze(core.pid(), row.free);
    EXPECT_TRUE(squeeze.set());
    EXPECT_EQ(::kill(core.pid(), SIGCONT), 0);
    const CoreResponse response = answer.get();
    return response;
}

CoreResponse call_freely(Scene& scene, const Row& row) {
    CoreFixture& core = scene.core();
    const Call call = row.call(scene);
    if (row.stopAt == nullptr) return core.call(call.method, call.params);
    auto answer =
        std::async(std::launch::async, [&] { return core.call(call.method, call.params); });
    EXPECT_TRUE(wait_stopped(core.pid()));
    EXPECT_EQ(::kill(core.pid(), SIGCONT), 0);
    return answer.get();
}

json restore_call(Scene& scene, const std::string& checkpoint_id) {
    CoreFixture& core = scene.core();
    const std::string challenge =
        core.ok("approval.challenge.create",
                {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", checkpoint_id}})
            .value("challengeId", "");
    return {{"challengeId", challenge}, {"confirmationMac", core.mac_for(challenge)}};
}

// Each step that opens the workspace beneath the guard: the grant's root
// and scopes, or the requested path. They once answered the Core's lack of
// descriptors as a state of the owner's data: guard.evaluate decided
// INVALID_WORKSPACE_GRANT, a read answered PATH_BOUNDARY_DENIED, a
// checkpoint CHECKPOINT_PATH_DENIED, a restore
// CHECKPOINT_RESTORE_PATH_DENIED and a replacement
// EXECUTOR_MUTATION_WRITE_DENIED, each with "Too many open files". Then each
// call that proves a stored checkpoint again before anything else it opens:
// they answered a checkpoint they could not open as a damaged one
// (CHECKPOINT_VERIFY_FAILED, EXECUTOR_RESUME_CHECKPOINT_INVALID).
std::string checkpoint_id;  // the restore and verify rows'

// A checkpoint of src/a.txt for draft t1, then the file changed: what a
// restore puts back.
void checkpoint_then_change(Scene& s) {
    checkpoint_id = s.core()
                        .ok("checkpoint.create", {{"taskId", "t1"},
                                                  {"expectedTaskRevision", 1},
                                                  {"paths", {"src/a.txt"}}})["checkpoint"]
                        .value("checkpointId", "");
    write_bytes(s.path("src/a.txt"), "changed\n");
}

// The restore of that checkpoint, confirmed, and what it puts back.
Call confirm_restore(Scene& s) {
    return Call{"approval.challenge.confirm", restore_call(s, checkpoint_id)};
}
void restored_the_old_bytes(Scene& s, const json& restored) {
    EXPECT_EQ(restored["restore"]["restoredFiles"], 1) << restored;
    EXPECT_EQ(read_bytes(s.path("src/a.txt")), "old\n");
}

// Running t1 replaces src/a.txt, which checkpoints it and pauses the task
// (revision 5) until a checkpointed resume.
void replace_then_pause(Scene& s) {
    s.core().ok("executor.mutation.file.replace.once", {{"taskId", "t1"},
                                                        {"expectedRevision", 3},
                                                        {"sessionId", s.session()},
                                                        {"path", "src/a.txt"},
                                                        {"content", "new\n"}});
}
const Row kRows[] = {
    {"guard.evaluate, a scope through a link", nullptr, nullptr, false,
     [](Scene& s) {
         return Call{"guard.evaluate",
                     {{"operation", "read"},
                      {"capability", "repository.read"},
                      {"requestedPath", "src/a.txt"},
                      {"workspace", s.grant("linked")}}};
     },
     [](Scene&, const json& decision) {
         EXPECT_EQ(decision["reasonCode"], "AUTOMATIC_ADMITTED") << decision;
     },
     true},
    {"file read, a path through a link", nullptr, "plain", true,
     [](Scene& s) {
         return Call{"executor.context.file.read",
                     {{"taskId", "t1"},
                      {"expectedRevision", 3},
                      {"sessionId", s.session()},
                      {"path", "lnk/notes/n.txt"}}};
     },
     [](Scene&, const json& read) { EXPECT_EQ(read["content"], "note\n") << read; }},
    {"checkpoint.create, a path through a link", nullptr, "plain", false,
     [](Scene&) {
         return Call{
             "checkpoint.create",
             {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"lnk/notes/n.txt"}}}};
     },
     [](Scene&, const json& created) {
         EXPECT_EQ(created["checkpoint"]["files"][0]["relativePath"], "src/notes/n.txt") << created;
     }},
    {"checkpoint restore, a scope through a link", nullptr, "linked", false, confirm_restore,
     restored_the_old_bytes, false, checkpoint_then_change},
    {"replacement, a scope through a link", "checkpoint.root_flushed", "linked", true,
     [](Scene& s) {
         return Call{"executor.mutation.file.replace.once",
                     {{"taskId", "t1"},
                      {"expectedRevision", 3},
                      {"sessionId", s.session()},
                      {"path", "src/a.txt"},
                      {"content", "new\n"}}};
     },
     [](Scene& s, const json&) { EXPECT_EQ(read_bytes(s.path("src/a.txt")), "new\n"); }},
    {"checkpoint.verify", nullptr, "plain", false,
     [](Scene&) {
         return Call{"checkpoint.verify", {{"checkpointId", checkpoint_id}}};
     },
     [](Scene&, const json& verified) {
         EXPECT_EQ(verified["checkpoint"]["verified"], true) << verified;
         EXPECT_EQ(verified["taskReferenceVerified"], true) << verified;
     },
     false, checkpoint_then_change, 0},
    {"restore challenge, proving the checkpoint", nullptr, "plain", false,
     [](Scene&) {
         return Call{"approval.challenge.create",
                     {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", checkpoint_id}}};
     },
     [](Scene&, const json& challenge) {
         EXPECT_FALSE(challenge.value("challengeId", "").empty()) << challenge;
     },
     false, checkpoint_then_change, 0},
    {"restore confirmation, proving the checkpoint", nullptr, "plain", false, confirm_restore,
     restored_the_old_bytes, false, checkpoint_then_change, 0},
    {"checkpointed resume, proving the latest checkpoint", nullptr, "plain", true,
     [](Scene&) {
         return Call{"executor.session.resume.checkpointed",
                     {{"taskId", "t1"}, {"expectedRevision", 5}}};
     },
     [](Scene&, const json& resumed) {
         EXPECT_EQ(resumed["task"]["state"], "READY") << resumed;
         EXPECT_EQ(resumed["checkpointVerified"], true) << resumed;
     },
     false, replace_then_pause, 0},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class CoreOutOfDescriptors : public ::testing::TestWithParam<Row> {};

// Where the owner's data really is as the answer says, the same steps keep
// their codes: a path whose link leads out of the workspace, a grant whose
// root is gone.
TEST(CoreOutOfDescriptorsBeside, TheOwnersOwnStateKeepsItsCodes) {
    Scene scene;
    CoreFixture& core = scene.core();
    ASSERT_TRUE(core.start());
    fs::create_directory_symlink("..", scene.path("away"));
    scene.activate("plain");
    const std::string session = scene.task("t1", "plain", true);
    scene.task("t2", "plain", false);

    CoreError e = core.fails("executor.context.file.read", {{"taskId", "t1"},
                                                            {"expectedRevision", 3},
                                                            {"sessionId", session},
                                                            {"path", "away/elsewhere.txt"}});
    EXPECT_EQ(e.code, "PATH_BOUNDARY_DENIED") << e.message;
    e = core.fails(
        "checkpoint.create",
        {{"taskId", "t2"}, {"expectedTaskRevision", 1}, {"paths", {"away/elsewhere.txt"}}});
    EXPECT_EQ(e.code, "CHECKPOINT_PATH_DENIED") << e.message;
    EXPECT_TRUE(e.message.starts_with("PATH_BOUNDARY_DENIED: ")) << e.message;

    const std::string checkpoint =
        core.ok("checkpoint.create", {{"taskId", "t2"},
                                      {"expectedTaskRevision", 1},
                                      {"paths", {"src/a.txt"}}})["checkpoint"]
            .value("checkpointId", "");
    const std::string moved = scene.root() + "-moved";
    fs::rename(scene.root(), moved);
    const json decision = core.ok("guard.evaluate", {{"operation", "read"},
                                                     {"capability", "repository.read"},
                                                     {"requestedPath", "src/a.txt"},
                                                     {"workspace", scene.grant("plain")}});
    EXPECT_EQ(decision["reasonCode"], "INVALID_WORKSPACE_GRANT") << decision;
    EXPECT_EQ(core.audit_records().back()["reasonCode"], "INVALID_WORKSPACE_GRANT");
    e = core.fails("approval.challenge.create",
                   {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", checkpoint}});
    EXPECT_EQ(e.code, "WORKSPACE_ROOT_INVALID") << e.message;
    fs::rename(moved, scene.root());

    // A stored blob that changed (its size kept) is a damaged checkpoint.
    const fs::path blobs = core.data_root() + "/managed/checkpoints/" + checkpoint + "/blobs";
    for (const auto& blob : fs::directory_iterator(blobs)) {
        fs::permissions(blob.path(), fs::perms::owner_read | fs::perms::owner_write);
        write_bytes(blob.path(), "odd\n");
    }
    const json named = {{"checkpointId", checkpoint}};
    json restore = named;
    restore["action"] = "CHECKPOINT_RESTORE";
    for (const Call& call :
         {Call{"checkpoint.verify", named}, Call{"approval.challenge.create", restore}}) {
        e = core.fails(call.method, call.params);
        EXPECT_EQ(e.code, "CHECKPOINT_VERIFY_FAILED") << call.method << ": " << e.message;
        EXPECT_EQ(e.message, "checkpoint blob hash mismatch for src/a.txt") << call.method;
    }
    EXPECT_TRUE(core.stop());
}

TEST_P(CoreOutOfDescriptors, AStepWithoutADescriptorIsTheCoresFailureAndChangesNothing) {
    const Row& row = GetParam();

    Scene scene;
    CoreFixture& core = scene.core();
    core.set_io_timeout(kHangBound);
    if (row.stopAt != nullptr) ::setenv("KELVRA_STOP_AT", row.stopAt, 1);
    const auto started = core.start();
    ::unsetenv("KELVRA_STOP_AT");
    ASSERT_TRUE(started);
    if (row.grant != nullptr) {
        scene.activate(row.grant);
        scene.task("t1", row.grant, row.running);
    }
    row.prepare(scene);
    const json before = scene.state();
    const Call call = row.call(scene);
    const std::size_t records = core.audit_records().size();

    const CoreResponse squeezed = call_squeezed(scene, row, call);
    ASSERT_FALSE(squeezed.ok) << dump_compact(squeezed.result.value_or(json()));
    ASSERT_TRUE(squeezed.error);
    EXPECT_EQ(squeezed.error->code, "CORE_OUT_OF_DESCRIPTORS") << squeezed.error->message;
    EXPECT_NE(squeezed.error->message.find("Too many open files"), std::string::npos)
        << squeezed.error->message;
    EXPECT_EQ(scene.state(), before);
    // Whatever the refusal recorded names the Core's failure, never the
    // grant or the path.
    const std::vector<json> audit = core.audit_records();
    for (std::size_t i = records; i < audit.size(); ++i) {
        const std::string reason = audit[i].value("reasonCode", "");
        EXPECT_NE(reason, "INVALID_WORKSPACE_GRANT") << audit[i];
        EXPECT_NE(reason, "PATH_BOUNDARY_DENIED") << audit[i];
    }
    if (row.recorded) {
        ASSERT_EQ(audit.size(), records + 1);
        EXPECT_EQ(audit.back()["eventType"], "GUARD_DECISION");
        EXPECT_EQ(audit.back()["reasonCode"], "CORE_OUT_OF_DESCRIPTORS");
    } else {
        // Nothing went ahead, so nothing was recorded.
        EXPECT_EQ(audit.size(), records);
    }
    const json journal = core.ok("audit.status");
    EXPECT_EQ(journal["verified"], true) << journal;
    EXPECT_EQ(journal["records"], audit.size()) << journal;

    const CoreResponse freed = call_freely(scene, row);
    ASSERT_TRUE(freed.ok) << (freed.error ? freed.error->code + ": " + freed.error->message
                                          : std::string());
    row.answered(scene, *freed.result);
    // The journal and the stores are whole: the next start reads them.
    ASSERT_TRUE(core.stop());
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.ok("task.list")["tasks"].size(), before["tasks"].size());
    EXPECT_TRUE(core.stop());
}

// "guard.evaluate, a scope through a link" runs as GuardEvaluateAScopeThroughALink.
INSTANTIATE_TEST_SUITE_P(Steps, CoreOutOfDescriptors, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             bool word = true;
                             for (const char c : std::string_view(info.param.name)) {
                                 const auto letter = static_cast<unsigned char>(c);
                                 if (!std::isalnum(letter)) {
                                     word = true;
                                     continue;
                                 }
                                 name += word ? static_cast<char>(std::toupper(letter)) : c;
                                 word = false;
                             }
                             return name;
                         });

}  // namespace
}  // namespace kelvra::testing
