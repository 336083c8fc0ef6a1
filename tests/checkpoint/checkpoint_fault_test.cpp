// Capture under faults: a failure at every step of the durable sequence, and
// a power cut at every step, which loses what was not flushed. Whatever is
// left must never be a counted checkpoint that fails verification.

#include <fcntl.h>

#include <map>
#include <set>

#include "checkpoint_fixture.h"
#include "protocol/fault_env.h"

namespace kelvra::testing {
namespace {

// Fails the n-th call (1-based) of one kind with EIO; counts every kind.
class FailNthEnv : public ForwardingEnv {
  public:
    FailNthEnv(std::string kind, int n)
        : ForwardingEnv(default_env()), kind_(std::move(kind)), n_(n) {}
    std::map<std::string, int> counts;

    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        if (fail("open")) return std::unexpected(EIO);
        return target_.open(p, f, m);
    }
    SysResult<size_t> read(int fd, void* b, size_t n) override {
        if (fail("read")) return std::unexpected(EIO);
        return target_.read(fd, b, n);
    }
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (fail("write")) return std::unexpected(ENOSPC);
        return target_.write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        if (fail("fsync")) return std::unexpected(EIO);
        return target_.fsync(fd);
    }
    SysResult<void> close(int fd) override {
        auto closed = target_.close(fd);
        if (fail("close")) return std::unexpected(EIO);
        return closed;
    }
    SysResult<struct stat> fstat(int fd) override {
        if (fail("fstat")) return std::unexpected(EIO);
        return target_.fstat(fd);
    }
    SysResult<struct stat> lstat(const std::string& p) override {
        if (fail("lstat")) return std::unexpected(EIO);
        return target_.lstat(p);
    }
    SysResult<void> mkdir(const std::string& p, mode_t m) override {
        if (fail("mkdir")) return std::unexpected(ENOSPC);
        return target_.mkdir(p, m);
    }
    SysResult<std::vector<std::string>> list_dir(const std::string& p) override {
        if (fail("list_dir")) return std::unexpected(EIO);
        return target_.list_dir(p);
    }
    SysResult<void> rename_noreplace(const std::string& a, const std::string& b) override {
        if (fail("rename_noreplace")) return std::unexpected(EIO);
        return target_.rename_noreplace(a, b);
    }
    SysResult<std::string> canonical_path(const std::string& p) override {
        if (fail("canonical_path")) return std::unexpected(EIO);
        return target_.canonical_path(p);
    }

  private:
    bool fail(const std::string& kind) {
        const int seen = ++counts[kind];
        return kind == kind_ && seen == n_;
    }
    std::string kind_;
    int n_;
};

// Every committed checkpoint folder in the root verifies with the real system.
void expect_every_counted_checkpoint_verifies(const std::string& root, const std::string& label) {
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || entry.is_symlink() || !name.starts_with("cp-") ||
            name.ends_with(".new")) {
            continue;
        }
        auto verified = load_verified_checkpoint(default_env(), root, name);
        EXPECT_TRUE(verified) << label << ": " << name << ": " << verified.error();
    }
}

TEST_F(CheckpointDirs, FailureAtEachStepCommitsNothingThatLies) {
    const std::vector<CheckpointSourceFile> files = {add_file("a", pattern_bytes(70000, 1)),
                                                     add_file("b/c", "c"), add_file("e", "")};
    // One clean run tells how often each call is made.
    FailNthEnv probe("", 0);
    ASSERT_TRUE(create_checkpoint(probe, root_, request(files), 7));
    fs::remove_all(root_);
    const std::map<std::string, int> totals = probe.counts;
    ASSERT_GT(totals.at("rename_noreplace"), 0);

    int failures = 0;
    for (const auto& [kind, total] : totals) {
        for (int n = 1; n <= total; ++n) {
            const std::string label = kind + "#" + std::to_string(n);
            fs::remove_all(root_);
            ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
            FailNthEnv env(kind, n);
            auto result = create_checkpoint(env, root_, request(files), 7);
            const std::size_t counted = *count_checkpoints(default_env(), root_);
            if (result) {
                // The fault hit a call whose failure the capture may ignore
                // (closing a descriptor it only read).
                EXPECT_EQ(counted, 1u) << label;
            } else {
                ++failures;
                const bool committed_before_fault =
                    env.counts["rename_noreplace"] >= 1 && !(kind == "rename_noreplace");
                // Before the commit nothing is counted; after it, the
                // checkpoint is complete (only its proof or flush failed).
                if (!committed_before_fault) {
                    EXPECT_EQ(counted, 0u) << label << ": " << result.error();
                }
                EXPECT_LE(counted, 1u) << label;
            }
            expect_every_counted_checkpoint_verifies(root_, label);
        }
    }
    EXPECT_GT(failures, 20);
}

TEST_F(CheckpointDirs, CommitNeverReplacesAnExistingFolder) {
    const auto f = add_file("f", "x");
    const std::string id = "cp-" + std::string(32, 'd');
    HookEnv env([&](std::string_view call, const std::string&, int) {
        if (call == "rename_noreplace") {
            fs::create_directories(fs::path(root_) / id);
            write_bytes(fs::path(root_) / id / "someone-else", "s");
        }
    });
    auto result =
        create_checkpoint(env, root_, request({f}), 1, [&] { return TextResult<std::string>(id); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot commit checkpoint directory: File exists (os error 17)");
    EXPECT_EQ(read_bytes(fs::path(root_) / id / "someone-else"), "s");
    EXPECT_TRUE(fs::exists(fs::path(root_) / (id + ".new") / "manifest.json"));
}

// Where the file system refuses RENAME_NOREPLACE (FUSE answers EINVAL, NFS
// EOPNOTSUPP), the commit still publishes the folder, and still never
// replaces one that holds the same name.
TEST_F(CheckpointDirs, CommitWorksWhereTheNoReplaceFlagIsRefused) {
    const auto f = add_file("f", "x");
    for (int refusal : {EINVAL, EOPNOTSUPP, ENOSYS}) {
        SCOPED_TRACE(refusal);
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kRename, 1, refusal);
        auto made = create_checkpoint(env, root_, request({f}), 1);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(load_verified_checkpoint(default_env(), root_, made->checkpointId));
    }
    const std::string id = "cp-" + std::string(32, 'e');
    // The folder appears as the fallback looks whether the name is free.
    bool staged = false;
    HookEnv taken([&](std::string_view call, const std::string& path, int) {
        staged = staged || path.ends_with(id + ".new/manifest.json");
        if (call == "lstat" && staged && path.ends_with(id) && !fs::exists(path)) {
            fs::create_directories(fs::path(root_) / id);
            write_bytes(fs::path(root_) / id / "someone-else", "s");
        }
    });
    FaultEnv env(taken);
    env.fail_nth(EnvOp::kRename, 1, EINVAL);
    auto result =
        create_checkpoint(env, root_, request({f}), 1, [&] { return TextResult<std::string>(id); });
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("cannot commit checkpoint directory: "))
        << result.error();
    EXPECT_EQ(read_bytes(fs::path(root_) / id / "someone-else"), "s");
}

// A model of a power cut: data written but not fsynced is torn, and an entry
// whose folder was not fsynced after it was made (or renamed in) is lost. The
// cut comes at the n-th changing call; from then on every call fails, as if
// the machine were gone, and the model then rewrites the disk to what would
// have survived.
class PowerCutEnv : public ForwardingEnv {
  public:
    explicit PowerCutEnv(int cut_at) : ForwardingEnv(default_env()), cut_at_(cut_at) {}
    int changes = 0;
    bool cut() const { return dead_; }

    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        if (dead_) return std::unexpected(EIO);
        const bool creates = (f & O_CREAT) != 0 && !path_exists(target_, p);
        if (creates && change()) return std::unexpected(EIO);
        auto fd = target_.open(p, f, m);
        if (!fd) return fd;
        fd_path_[*fd] = p;
        if (creates) {
            new_entries_.push_back({p, false});
            file_synced_size_[p] = 0;
        }
        return fd;
    }
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (dead_ || change()) return std::unexpected(EIO);
        return target_.write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        if (dead_ || change()) return std::unexpected(EIO);
        auto synced = target_.fsync(fd);
        if (!synced) return synced;
        const std::string& path = fd_path_[fd];
        auto st = target_.fstat(fd);
        if (st && S_ISDIR(st->st_mode)) {
            for (auto& [entry, durable] : new_entries_) {
                if (parent_dir(entry) == path) durable = true;
            }
        } else if (st) {
            file_synced_size_[path] = static_cast<uint64_t>(st->st_size);
        }
        return synced;
    }
    SysResult<void> mkdir(const std::string& p, mode_t m) override {
        if (dead_ || change()) return std::unexpected(EIO);
        auto made = target_.mkdir(p, m);
        if (made) new_entries_.push_back({p, false});
        return made;
    }
    SysResult<void> rename_noreplace(const std::string& a, const std::string& b) override {
        if (dead_ || change()) return std::unexpected(EIO);
        auto renamed = target_.rename_noreplace(a, b);
        if (!renamed) return renamed;
        // Everything tracked below `a` now lives below `b`; the new name
        // itself is durable only once its folder is flushed.
        auto move = [&](std::string path) {
            return path.starts_with(a + "/") ? b + path.substr(a.size()) : path;
        };
        for (auto& [entry, durable] : new_entries_) entry = move(entry);
        std::map<std::string, uint64_t> moved;
        for (auto& [path, size] : file_synced_size_) moved[move(path)] = size;
        file_synced_size_ = std::move(moved);
        for (auto& [fd, path] : fd_path_) path = move(path);
        renames_.push_back({a, b});
        new_entries_.push_back({b, false});
        return renamed;
    }
    SysResult<std::vector<std::string>> list_dir(const std::string& p) override {
        if (dead_) return std::unexpected(EIO);
        return target_.list_dir(p);
    }
    SysResult<struct stat> lstat(const std::string& p) override {
        if (dead_) return std::unexpected(EIO);
        return target_.lstat(p);
    }
    SysResult<size_t> read(int fd, void* b, size_t n) override {
        if (dead_) return std::unexpected(EIO);
        return target_.read(fd, b, n);
    }

    // Rewrites the disk to what the cut would have left.
    void apply_loss() {
        // Torn file data first, while the paths are still where we saw them.
        for (const auto& [path, size] : file_synced_size_) {
            std::error_code ec;
            const auto now = fs::file_size(path, ec);
            if (!ec && now > size) fs::resize_file(path, size + (now - size) / 2);
        }
        // A rename whose target entry is not durable did not happen.
        for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
            const bool durable =
                std::any_of(new_entries_.begin(), new_entries_.end(),
                            [&](auto& e) { return e.first == it->second && e.second; });
            if (!durable && fs::exists(it->second)) {
                fs::rename(it->second, it->first);
                for (auto& [entry, d] : new_entries_) {
                    if (entry.starts_with(it->second + "/")) {
                        entry = it->first + entry.substr(it->second.size());
                    }
                }
            }
        }
        // Entries never made durable vanish, with what they hold.
        for (const auto& [entry, durable] : new_entries_) {
            if (!durable) {
                std::error_code ec;
                fs::remove_all(entry, ec);
            }
        }
    }

  private:
    bool change() {
        if (++changes == cut_at_) dead_ = true;
        return dead_;
    }
    int cut_at_;
    bool dead_ = false;
    std::map<int, std::string> fd_path_;
    std::vector<std::pair<std::string, bool>> new_entries_;
    std::map<std::string, uint64_t> file_synced_size_;
    std::vector<std::pair<std::string, std::string>> renames_;
};

TEST_F(CheckpointDirs, PowerCutAtEachStepLeavesNoCheckpointThatLies) {
    const std::vector<CheckpointSourceFile> files = {add_file("a", pattern_bytes(70000, 2)),
                                                     add_file("b", "bb"), add_file("c/d", "d")};
    PowerCutEnv probe(0);
    auto clean = create_checkpoint(probe, root_, request(files), 3);
    ASSERT_TRUE(clean) << clean.error();
    const int total = probe.changes;
    ASSERT_GT(total, 10);

    int survived = 0;
    for (int cut = 1; cut <= total + 1; ++cut) {
        const std::string label = "cut at change " + std::to_string(cut);
        fs::remove_all(root_);
        ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
        PowerCutEnv env(cut);
        auto result = create_checkpoint(env, root_, request(files), 3);
        env.apply_loss();
        const std::size_t counted = *count_checkpoints(default_env(), root_);
        EXPECT_LE(counted, 1u) << label;
        expect_every_counted_checkpoint_verifies(root_, label);
        if (result) {
            // Acknowledged means it survives the cut.
            EXPECT_EQ(counted, 1u) << label;
            ++survived;
        }
    }
    // Only the run past every change is acknowledged.
    EXPECT_EQ(survived, 1);
}

// The shared fault-injecting Env: the power goes off at every named step of
// the capture and before every call; after the disk is rewound to what was
// flushed, nothing counted may fail verification.
TEST_F(CheckpointDirs, SharedFaultEnvPowerCutsLeaveNoCheckpointThatLies) {
    const std::vector<CheckpointSourceFile> files = {add_file("a", pattern_bytes(70000, 4)),
                                                     add_file("b/c", "c")};
    FaultEnv probe(default_env());
    ASSERT_TRUE(create_checkpoint(probe, root_, request(files), 3));
    const uint64_t total = probe.calls(EnvOp::kAny);

    auto fresh_root = [&] {
        fs::remove_all(root_);
        ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
    };
    for (const char* step :
         {"checkpoint.staging_created", "checkpoint.blob_written", "checkpoint.manifest_written",
          "checkpoint.staging_flushed", "checkpoint.committed", "checkpoint.root_flushed"}) {
        fresh_root();
        FaultEnv env(default_env());
        env.cut_power_at(step);
        auto result = create_checkpoint(env, root_, request(files), 3);
        EXPECT_FALSE(result) << step;
        env.cut_power();
        // Once the root is flushed after the commit the checkpoint is on disk
        // for good, though its caller was never told.
        const std::size_t expected = std::string_view(step) == "checkpoint.root_flushed" ? 1 : 0;
        EXPECT_EQ(*count_checkpoints(default_env(), root_), expected) << step;
        expect_every_counted_checkpoint_verifies(root_, step);
    }
    for (uint64_t n = 1; n <= total + 1; ++n) {
        const std::string label = "power cut before call " + std::to_string(n);
        fresh_root();
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kAny, n, 0, FaultAction::kPowerCut);
        auto result = create_checkpoint(env, root_, request(files), 3);
        env.cut_power();
        const std::size_t counted = *count_checkpoints(default_env(), root_);
        if (result) {
            EXPECT_EQ(counted, 1u) << label;  // acknowledged: it survives the cut
        }
        EXPECT_LE(counted, 1u) << label;
        expect_every_counted_checkpoint_verifies(root_, label);
    }
}

}  // namespace
}  // namespace kelvra::testing
