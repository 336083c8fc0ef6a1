// The executor's replacement of one 64 KiB file as the owner's executor asks
// for it: through a real kelvra-ai-core on a temporary data folder, over
// loopback, with an active grant, a running task and its session. Only the
// "executor.mutation.file.replace.once" call is timed; the task's resume and
// run that each replacement needs first are not. Interleaved pairs, median
// of the per-pair ratios.
//
// Rows:
// - the replacement against the same file work done plainly in this
//   process on the same file system (the checkpoint's stored form: blob,
//   OpenSSL SHA-256, manifest, their flushes and the store's; then the new
//   bytes written, flushed, renamed over the target, the folder flushed).
//   The ratio holds everything the request path adds: the round trip, the
//   checks of the session, task, grant, guard and target, git's settings
//   check, the checkpoint's verification and read-back, the audit records
//   before and after the change, and the task's pause and checkpoint
//   commits. Beside it, for information, the same replacement against the
//   libraries' calls for it in this process (git check, checkpoint,
//   replacement): the request path's own share.
// - the replacement in a git repository whose configuration includes 100
//   files, against the same replacement in the same repository with none,
//   each Core of its own: once with the configuration as it was (what the
//   check learned is used again; goal within 1.2x), once rewritten before
//   each replacement (untimed), so the check learns it again each time (for
//   information: the figure is the cost of 100 more git runs).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "approval/confirmation_mac.h"
#include "bench_core_process.h"
#include "bench_files.h"
#include "bench_ratio.h"
#include "bench_replacement.h"
#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"
#include "executor/file_replace.h"
#include "executor/git_settings_check.h"
#include "protocol/env.h"
#include "protocol/text.h"
#include "tasks/task_records.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The target's content for a round: 64 KiB of text lines, different each
// round.
std::string content_for(int round) {
    std::string text(65536, 'a');
    const std::string tag = "round " + std::to_string(round) + "\n";
    std::copy(tag.begin(), tag.end(), text.begin());
    for (std::size_t i = tag.size(); i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(round)) % 26);
        if (i % 80 == 79) text[i] = '\n';
    }
    return text;
}

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

bool run_shell(const std::string& folder, const std::string& command) {
    const std::string line = "cd '" + folder + "' && ( " + command + " ) >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// A real Core with grant g1 over a workspace (read and write), and one task
// at a time that replaces "file.txt": each replacement pauses the task and
// releases its session, so the next one resumes it from its checkpoint and
// runs it again first. A task holds at most kTaskMaxCheckpointRefs
// checkpoints, so a new task takes over well before.
constexpr int kReplacementsPerTask = static_cast<int>(kelvra::kTaskMaxCheckpointRefs / 2);
class ReplacingCore {
  public:
    // `prepare` makes the workspace's content before the grant is given.
    explicit ReplacingCore(const std::function<bool(const std::string&)>& prepare) {
        if (!core_.ready()) return;
        workspace_ = fs::canonical(core_.localappdata()).string() + "/workspace";
        fs::create_directories(workspace_);
        write_text(workspace_ + "/file.txt", content_for(0));
        if (!prepare(workspace_)) return;
        const json grant = {{"schemaVersion", 1},
                            {"grantId", "g1"},
                            {"root", workspace_},
                            {"readablePaths", {"."}},
                            {"writablePaths", {"."}},
                            {"allowedCapabilities", {"repository.read", "repository.write"}}};
        if (!core_.call("guard.grant.stage", {{"grant", grant}})) return;
        auto challenge =
            core_.call("approval.challenge.create",
                       {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1}});
        if (!challenge) return;
        std::ifstream secret_file(core_.localappdata() + "/Kelvra-AI/secrets/approval-bridge.key");
        const std::string secret((std::istreambuf_iterator<char>(secret_file)), {});
        const std::string id = challenge->value("challengeId", "");
        auto mac = kelvra::compute_confirmation_mac(kelvra::trim_unicode(secret), id);
        if (!mac || !core_.call("approval.challenge.confirm",
                                {{"challengeId", id}, {"confirmationMac", *mac}}))
            return;
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const std::string& workspace() const { return workspace_; }
    // The data folder's parent, on the file system the Core writes to.
    std::string scratch() const { return core_.localappdata(); }

    // Makes the task ready for its next replacement (untimed), then replaces
    // "file.txt" with the next round's content; answers the call's seconds,
    // or nullopt.
    std::optional<double> replace() {
        if (!running_next()) return std::nullopt;
        const std::string content = content_for(++round_);
        const json params = {{"taskId", task_},
                             {"expectedRevision", revision_},
                             {"sessionId", session_},
                             {"path", "file.txt"},
                             {"content", content}};
        std::optional<json> out;
        const double seconds = kelvra::bench::seconds_of(
            [&] { out = core_.call("executor.mutation.file.replace.once", params); });
        if (!out) return std::nullopt;
        revision_ = (*out)["task"].value("revision", std::uint64_t{0});
        ++replacements_;
        return seconds;
    }

  private:
    // A running task with a live session: the paused one resumed, or a new
    // one when none is left or the current one holds enough checkpoints.
    bool running_next() {
        std::optional<json> step;
        if (task_.empty() || replacements_ == kReplacementsPerTask) {
            task_ = "t" + std::to_string(++tasks_);
            replacements_ = 0;
            if (!core_.call(
                    "task.create",
                    {{"task",
                      {{"taskId", task_},
                       {"title", "Edit one file"},
                       {"objective", "Change it"},
                       {"grantId", "g1"},
                       {"grantRevision", 2},
                       {"requestedCapabilities", {"repository.read", "repository.write"}}}}}) ||
                !core_.call("task.lifecycle.ready", {{"taskId", task_}, {"expectedRevision", 1}})) {
                return false;
            }
            step =
                core_.call("executor.session.claim", {{"taskId", task_}, {"expectedRevision", 2}});
            revision_ = 2;
        } else {
            step = core_.call("executor.session.resume.checkpointed",
                              {{"taskId", task_}, {"expectedRevision", revision_}});
            if (step) revision_ = (*step)["task"].value("revision", std::uint64_t{0});
        }
        if (!step) return false;
        session_ = step->value("sessionId", "");
        auto running = core_.call(
            "task.lifecycle.running",
            {{"taskId", task_}, {"expectedRevision", revision_}, {"sessionId", session_}});
        if (!running) return false;
        ++revision_;
        return true;
    }

    kelvra::bench::CoreProcess core_;
    std::string workspace_;
    bool ready_ = false;
    std::string task_;
    std::string session_;
    std::uint64_t revision_ = 0;
    int tasks_ = 0;
    int replacements_ = 0;
    int round_ = 0;
};

// The Core's checkpoint store refuses its 513th checkpoint: each Core makes
// fewer replacements than that.
constexpr int kPairs = 151;

// Ends the run; the Cores are stopped and their folders removed on the way.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed");
}

void run() {
    // ---- the replacement through the Core against the same file work ----------
    {
        ReplacingCore core([](const std::string&) { return true; });
        if (!core.ready()) fail("the Core's grant");
        kelvra::Env& env = kelvra::default_env();
        const std::string scratch = fs::canonical(core.scratch()).string();
        const std::string anchor_file = scratch + "/anchor/file.txt";
        const std::string anchor_store = scratch + "/anchor/store";
        fs::create_directories(anchor_store);
        write_text(anchor_file, content_for(0));
        const std::string library_root = scratch + "/library/workspace";
        const std::string library_file = library_root + "/file.txt";
        const std::string library_store = scratch + "/library/checkpoints";
        write_text(library_file, content_for(0));
        if (!kelvra::prepare_checkpoint_root(env, library_store)) fail("the checkpoint store");

        int anchor_round = 0;
        auto anchor = [&] {
            ++anchor_round;
            return kelvra::bench::seconds_of([&] {
                if (!same_work_copy(anchor_store, anchor_round, anchor_file) ||
                    !write_flush_rename(anchor_file, content_for(anchor_round))) {
                    fail("the anchor's file work");
                }
            });
        };
        // What the Core's request calls in the libraries for the same
        // replacement, in this process: the git check, the checkpoint, the
        // replacement.
        int library_round = 0;
        kelvra::GitCaches library_caches;
        auto library = [&] {
            const std::string next = content_for(++library_round);
            return kelvra::bench::seconds_of([&] {
                if (kelvra::git_metadata_refusal(env, library_caches, library_root, library_file)) {
                    fail("the git check");
                }
                if (!replace_as_the_core_does(env, library_root, library_file, library_store, next)
                         .empty()) {
                    fail("the library's replacement");
                }
            });
        };
        auto work = [&] {
            auto took = core.replace();
            if (!took) fail("the replacement through the Core");
            return *took;
        };
        // Warm all three up, then rounds whose order turns.
        (void)work();
        (void)anchor();
        (void)library();
        std::vector<double> work_times, anchor_times, library_times, ratios, library_ratios;
        for (int i = 0; i < kPairs; ++i) {
            double w = 0, a = 0, l = 0;
            for (int step = 0; step < 3; ++step) {
                switch ((i + step) % 3) {
                    case 0:
                        w = work();
                        break;
                    case 1:
                        a = anchor();
                        break;
                    default:
                        l = library();
                        break;
                }
            }
            work_times.push_back(w);
            anchor_times.push_back(a);
            library_times.push_back(l);
            ratios.push_back(w / a);
            library_ratios.push_back(w / l);
        }
        using kelvra::bench::median;
        std::printf(
            "replacement through the Core: %.2f ms median; the same file work in this process "
            "%.2f ms; the libraries' replacement in this process %.2f ms\n",
            median(work_times) * 1e3, median(anchor_times) * 1e3, median(library_times) * 1e3);
        const char* work_name =
            "replacement of a 64 KiB file through the real Core (loopback, task, session)";
        kelvra::bench::print_row(work_name,
                                 "the same stored checkpoint, SHA-256 and flushes + "
                                 "write/fsync/rename/dir fsync of the new (same process)",
                                 true, 3.0, median(ratios));
        // The request path's own share: the round trip, the checks of
        // session, task and grant, the audit records and the task's commits.
        kelvra::bench::print_info_row(
            work_name, "the libraries' git check, checkpoint and replacement (same process)",
            median(library_ratios));
    }

    // ---- a repository whose configuration includes 100 files, and one with none
    const std::string git = kelvra::locate_git(kelvra::default_env()).value_or("/usr/bin/git");
    auto repository = [&](int includes) {
        return [&git, includes](const std::string& workspace) {
            if (!run_shell(workspace, "'" + git + "' init -q")) return false;
            std::string config;
            for (int i = 0; i < includes; ++i) {
                const std::string name = "settings/s" + std::to_string(i) + ".gitconfig";
                write_text(workspace + "/" + name,
                           "[alias]\n\ts" + std::to_string(i) + " = status --short\n");
                config += "[include]\n\tpath = ../" + name + "\n";
            }
            std::ofstream(workspace + "/.git/config", std::ios::app) << config;
            return true;
        };
    };
    for (const bool rewritten : {false, true}) {
        ReplacingCore many(repository(100));
        ReplacingCore none(repository(0));
        if (!many.ready() || !none.ready()) fail("the Cores' grants");
        // The configuration's own file gains a line, so nothing learned
        // from it before holds any more.
        int touches = 0;
        auto touch = [&](const ReplacingCore& core) {
            if (rewritten) {
                std::ofstream(core.workspace() + "/.git/config", std::ios::app)
                    << "# " << ++touches << "\n";
            }
        };
        std::vector<double> many_times, none_times;
        auto replace_in = [&](ReplacingCore& core, std::vector<double>& times) {
            touch(core);
            auto took = core.replace();
            if (!took) fail("the replacement in a repository");
            times.push_back(*took);
            return *took;
        };
        (void)replace_in(many, many_times);  // warm both up
        (void)replace_in(none, none_times);
        const double ratio = kelvra::bench::interleaved_ratio(
            kPairs, [&] { return replace_in(many, many_times); },
            [&] { return replace_in(none, none_times); });
        const char* how =
            rewritten ? "configuration rewritten before each" : "configuration settled";
        std::printf(
            "replacement through the Core in a repository, %s: %.2f ms median with 100 included "
            "files, %.2f ms with none\n",
            how, kelvra::bench::median(many_times) * 1e3, kelvra::bench::median(none_times) * 1e3);
        const std::string work =
            std::string(
                "replacement through the real Core, repository configuration including "
                "100 files, ") +
            how;
        const char* anchor =
            "the same replacement through the real Core with no included file (same run)";
        // Rewritten, the configuration is listed again, one git run a file:
        // that cost is the figure, with nothing to hold it to.
        if (rewritten) {
            kelvra::bench::print_info_row(work, anchor, ratio);
        } else {
            kelvra::bench::print_row(work, anchor, true, 1.2, ratio);
        }
    }
}

}  // namespace

int main() {
    try {
        run();
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "%s\n", ex.what());
        return 1;
    }
    return 0;
}
