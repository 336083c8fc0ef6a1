// Capture and verification on real files: what a checkpoint holds, every
// ceiling at its edge, the counting rules, sources that change mid-capture,
// and tampering that verification must catch.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "checkpoint_fixture.h"
#include "protocol/crypto.h"
#include "protocol/fault_env.h"
#include "protocol/text.h"

namespace kelvra::testing {
namespace {

std::string ascii_upper_for_test(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Lists folders as a file system that records no entry kinds does.
class KindlessListingEnv : public ForwardingEnv {
  public:
    KindlessListingEnv() : ForwardingEnv(default_env()) {}
    SysResult<std::vector<DirEntry>> read_directory_entries(int dir_fd) override {
        auto entries = ForwardingEnv::read_directory_entries(dir_fd);
        if (entries) {
            for (DirEntry& entry : *entries) entry.type = DT_UNKNOWN;
        }
        return entries;
    }
};

std::string error_of(const TextResult<VerifiedCheckpointSummary>& result) {
    return result ? std::string("<success>") : result.error();
}
std::string error_of(const CheckpointVerifyResult<VerifiedCheckpointSummary>& result) {
    return result ? std::string("<success>") : result.error().text;
}

TEST_F(CheckpointDirs, CapturesFilesInOrderAndVerifies) {
    const std::string a = pattern_bytes(70000, 1);  // spans two read chunks
    auto summary = create_checkpoint(
        default_env(), root_,
        request({add_file("src/a.txt", a), add_file("empty", ""), add_file("b/./c", "c")}),
        1700000001);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(validate_checkpoint_id(summary->checkpointId));
    EXPECT_EQ(summary->checkpointId.substr(3), ascii_lower(summary->checkpointId.substr(3)));
    EXPECT_EQ(summary->taskId, "task-1");
    EXPECT_EQ(summary->taskRevision, 4u);
    EXPECT_EQ(summary->grantRevision, 2u);
    EXPECT_EQ(summary->createdUnix, 1700000001u);
    EXPECT_EQ(summary->totalBytes, a.size() + 1);
    EXPECT_TRUE(summary->verified);
    ASSERT_EQ(summary->files.size(), 3u);
    EXPECT_EQ(summary->files[0], (VerifiedCheckpointFile{"src/a.txt", a.size(), sha256_hex(a)}));
    EXPECT_EQ(summary->files[1].sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(summary->files[2].relativePath, "b/c");

    const fs::path dir = checkpoint_dir(summary->checkpointId);
    EXPECT_EQ(read_bytes(dir / "blobs" / "00000000.bin"), a);
    EXPECT_EQ(fs::file_size(dir / "blobs" / "00000001.bin"), 0u);
    EXPECT_EQ(read_bytes(dir / "blobs" / "00000002.bin"), "c");
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(dir.string() + ".new"));
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 1u);

    // The stored document is the sealed one, and the summary JSON has sorted
    // keys and no blob names.
    auto manifest = fetch_checkpoint_manifest(default_env(), root_, summary->checkpointId);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(read_bytes(dir / "manifest.json"), checkpoint_manifest_document(*manifest));
    EXPECT_EQ(manifest->evidenceHash, sha256_hex(checkpoint_evidence_bytes(manifest->material)));
    EXPECT_EQ(manifest->evidenceHash, summary->evidenceHash);
    const nlohmann::json value = checkpoint_summary_to_value(*summary);
    EXPECT_EQ(value.dump().substr(0, 30),
              R"({"checkpointId":"cp-)" + summary->checkpointId.substr(3, 10));
    EXPECT_EQ(value["files"][0].dump(),
              R"({"bytes":70000,"relativePath":"src/a.txt","sha256":")" + sha256_hex(a) + "\"}");
    EXPECT_EQ(value["kind"], "CONTENT_SNAPSHOT");
    EXPECT_EQ(value["schemaVersion"], 1);
    EXPECT_EQ(value["verified"], true);
    EXPECT_EQ(value.size(), 12u);

    auto again = load_verified_checkpoint(default_env(), root_, summary->checkpointId);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *summary);
}

TEST_F(CheckpointDirs, RequestRulesInOrder) {
    const CheckpointSourceFile f = add_file("f", "x");
    fs::create_directories(workspace_ / "dir");
    fs::create_symlink(workspace_ / "f", workspace_ / "link");
    ASSERT_EQ(::mkfifo((workspace_ / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (workspace_ / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto with = [&](auto edit) {
        CheckpointRequest r = request({f});
        edit(r);
        return r;
    };
    auto source = [&](const std::string& rel, const std::string& name) {
        return CheckpointSourceFile{rel, (workspace_ / name).string()};
    };
    struct Case {
        std::string expected;
        CheckpointRequest request;
    };
    const std::vector<Case> cases = {
        {"taskId contains unsafe characters", with([](auto& r) { r.taskId = "a b"; })},
        {"taskRevision must be greater than zero", with([](auto& r) { r.taskRevision = 0; })},
        {"grantId must contain between 1 and 128 characters",
         with([](auto& r) { r.grantId = " "; })},
        {"grantRevision must be greater than zero", with([](auto& r) { r.grantRevision = 0; })},
        {"at least one checkpoint file is required", with([](auto& r) { r.files.clear(); })},
        {"checkpoint exceeds the 128-file safety limit",
         with([&](auto& r) { r.files.assign(129, f); })},
        {"checkpoint contains duplicate relative paths", with([&](auto& r) {
             r.files.push_back({"./f", f.sourcePath});
         })},
        {"checkpoint relative path contains unsafe traversal",
         with([&](auto& r) { r.files[0].relativePath = "../f"; })},
        {"checkpoint relative path must not contain a backslash",
         with([&](auto& r) { r.files[0].relativePath = "a\\f"; })},
        {"checkpoint source path must be absolute and pre-resolved",
         with([&](auto& r) { r.files[0].sourcePath = "workspace/f"; })},
        {"cannot stat checkpoint source g: No such file or directory (os error 2)",
         with([&](auto& r) { r.files = {source("g", "missing")}; })},
        {"checkpoint source is not a regular file: dir",
         with([&](auto& r) { r.files = {source("dir", "dir")}; })},
        {"checkpoint source is not a regular file: link",
         with([&](auto& r) { r.files = {source("link", "link")}; })},
        {"checkpoint source is not a regular file: fifo",
         with([&](auto& r) { r.files = {source("fifo", "fifo")}; })},
        {"checkpoint source is not a regular file: sock",
         with([&](auto& r) { r.files = {source("sock", "sock")}; })},
        {"checkpoint source is not a regular file: null", with([&](auto& r) {
             r.files = {{"null", "/dev/null"}};
         })},
    };
    for (const Case& c : cases) {
        auto projected = project_checkpoint_bytes(default_env(), c.request);
        ASSERT_FALSE(projected) << c.expected;
        EXPECT_EQ(projected.error(), c.expected);
        EXPECT_EQ(error_of(create_checkpoint(default_env(), root_, c.request, 1)), c.expected);
    }
    ::close(sock);
    // Nothing was created for any of them.
    EXPECT_TRUE(fs::is_empty(root_));

    // Paths differing only in letter case are different files here.
    add_file("F", "y");
    EXPECT_EQ(*project_checkpoint_bytes(default_env(), request({f, source("F", "F")})), 2u);
}

TEST_F(CheckpointDirs, SizeCeilingsAtTheirEdges) {
    const std::string eight(kCheckpointMaxFileBytes, 'e');
    const auto full = add_file("full", eight);
    EXPECT_EQ(*project_checkpoint_bytes(default_env(), request({full})), kCheckpointMaxFileBytes);
    const auto over = add_file("over", eight + "!");
    EXPECT_EQ(project_checkpoint_bytes(default_env(), request({over})).error(),
              "checkpoint source exceeds the 8 MiB per-file limit: over");

    // Four full files are exactly 32 MiB and are captured; one byte more is not.
    std::vector<CheckpointSourceFile> four = {full};
    for (int i = 1; i < 4; ++i) four.push_back(add_file("full" + std::to_string(i), eight));
    auto captured = create_checkpoint(default_env(), root_, request(four), 5);
    ASSERT_TRUE(captured) << captured.error();
    EXPECT_EQ(captured->totalBytes, kCheckpointMaxTotalBytes);
    four.push_back(add_file("one", "1"));
    EXPECT_EQ(project_checkpoint_bytes(default_env(), request(four)).error(),
              "checkpoint exceeds the 32 MiB safety limit");

    // 128 files fit.
    std::vector<CheckpointSourceFile> many;
    for (int i = 0; i < 128; ++i) many.push_back(add_file("m/" + std::to_string(i), "m"));
    auto most = create_checkpoint(default_env(), root_, request(many), 5);
    ASSERT_TRUE(most) << most.error();
    EXPECT_TRUE(fs::exists(checkpoint_dir(most->checkpointId) / "blobs" / "00000127.bin"));
}

TEST_F(CheckpointDirs, CountsOnlyCommittedCheckpointFoldersUpTo512) {
    const auto f = add_file("f", "x");
    // Entries that never count, however many there are.
    fs::create_directories(fs::path(root_) / ("cp-" + std::string(32, 'a') + ".new"));
    fs::create_directories(fs::path(root_) / "other");
    fs::create_directories(fs::path(root_) / "CP-upper");
    write_bytes(fs::path(root_) / "cp-file", "");
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", fs::path(root_) / "cp-link");
    // A file system whose listing does not tell an entry's kind counts the same.
    KindlessListingEnv kindless;
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 0u);
    EXPECT_EQ(*count_checkpoints(kindless, root_), 0u);
    // Any directory named "cp-" something counts, valid or not; "cp-" itself too.
    fs::create_directories(fs::path(root_) / "cp-");
    fs::create_directories(fs::path(root_) / "cp-junk");
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 2u);
    EXPECT_EQ(*count_checkpoints(kindless, root_), 2u);

    for (int i = 2; i < 511; ++i)
        fs::create_directories(fs::path(root_) / ("cp-" + std::to_string(i)));
    ASSERT_EQ(*count_checkpoints(default_env(), root_), 511u);
    auto last = create_checkpoint(default_env(), root_, request({f}), 9);
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 512u);
    EXPECT_EQ(error_of(create_checkpoint(default_env(), root_, request({f}), 9)),
              "checkpoint store reached the 512-checkpoint safety limit");
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 512u);
}

TEST_F(CheckpointDirs, OrderOfCaptureRefusals) {
    const auto f = add_file("f", "x");
    // A zero time fails before the root is even listed.
    EXPECT_EQ(
        error_of(create_checkpoint(default_env(), (base_ / "no-root").string(), request({f}), 0)),
        "checkpoint timestamp must be non-zero");
    auto no_root = create_checkpoint(default_env(), (base_ / "no-root").string(), request({f}), 1);
    EXPECT_TRUE(error_of(no_root).starts_with("cannot list checkpoint root: "))
        << error_of(no_root);

    // A generated identifier that names an existing checkpoint or staging
    // folder is not retried and not touched.
    for (const std::string suffix : {"", ".new"}) {
        const std::string id = "cp-" + std::string(32, suffix.empty() ? 'b' : 'c');
        fs::create_directories(fs::path(root_) / (id + suffix));
        write_bytes(fs::path(root_) / (id + suffix) / "keep", "k");
        EXPECT_EQ(error_of(create_checkpoint(default_env(), root_, request({f}), 1,
                                             [&] { return TextResult<std::string>(id); })),
                  "generated checkpoint identifier already exists");
        EXPECT_EQ(read_bytes(fs::path(root_) / (id + suffix) / "keep"), "k");
    }
}

TEST_F(CheckpointDirs, SourcesThatChangeDuringCaptureFailWithoutCommitting) {
    struct Case {
        std::string expected;
        std::function<void(const fs::path& file, std::string_view call, const std::string& path,
                           int fd, bool& done)>
            change;
    };
    const std::string original = pattern_bytes(1000, 3);
    const std::vector<Case> cases = {
        {"checkpoint source changed size before capture: d/f",
         [](const fs::path& file, std::string_view call, const std::string&, int, bool& done) {
             if (call == "mkdir" && !done) {  // after validation, before the copy
                 done = true;
                 std::ofstream(file, std::ios::app) << "more";
             }
         }},
        {"checkpoint source changed content during capture: d/f",
         [&](const fs::path& file, std::string_view call, const std::string&, int fd, bool& done) {
             if (call == "after-read" && fd >= 0 && !done) {  // same size, other bytes
                 done = true;
                 std::string other = original;
                 other[500] ^= 1;
                 std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                 out.write(other.data(), static_cast<std::streamsize>(other.size()));
             }
         }},
        {"checkpoint source changed type before capture: d/f",
         [](const fs::path& file, std::string_view call, const std::string&, int, bool& done) {
             if (call == "mkdir" && !done) {
                 done = true;
                 fs::rename(file, file.string() + ".moved");
                 fs::create_symlink(file.string() + ".moved", file);
             }
         }},
        {"checkpoint source canonical identity changed before capture: d/f",
         [](const fs::path& file, std::string_view call, const std::string&, int, bool& done) {
             if (call == "mkdir" && !done) {  // the parent becomes a link to a same-looking folder
                 done = true;
                 const fs::path parent = file.parent_path();
                 fs::rename(parent, parent.string() + "-real");
                 fs::create_directory_symlink(parent.string() + "-real", parent);
             }
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(workspace_);
        fs::remove_all(root_);
        ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
        const auto f = add_file("d/f", original);
        bool done = false;
        HookEnv env([&](std::string_view call, const std::string& path, int fd) {
            c.change(fs::path(f.sourcePath), call, path, fd, done);
        });
        EXPECT_EQ(error_of(create_checkpoint(env, root_, request({f}), 1)), c.expected);
        EXPECT_TRUE(done) << c.expected;
        EXPECT_EQ(*count_checkpoints(default_env(), root_), 0u) << c.expected;
    }

    // A source given in a non-canonical form fails at the first re-examination.
    fs::remove_all(root_);
    ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
    add_file("d/g", "g");
    EXPECT_EQ(error_of(create_checkpoint(
                  default_env(), root_,
                  request({{"d/g", (workspace_ / "d" / ".." / "d" / "g").string()}}), 1)),
              "checkpoint source canonical identity changed before capture: d/g");
}

TEST_F(CheckpointDirs, SourceGrowingPastTheFileCeilingDuringCopyIsRefused) {
    const auto f = add_file("big", std::string(kCheckpointMaxFileBytes, 'b'));
    bool grown = false;
    HookEnv env([&](std::string_view call, const std::string&, int fd) {
        if (call == "after-read" && fd >= 0 && !grown) {
            grown = true;
            std::ofstream(f.sourcePath, std::ios::app) << "past the ceiling";
        }
    });
    EXPECT_EQ(error_of(create_checkpoint(env, root_, request({f}), 1)),
              "checkpoint source grew beyond the 8 MiB per-file limit");
    EXPECT_EQ(*count_checkpoints(default_env(), root_), 0u);
}

// Tampering with a committed checkpoint, one fault at a time.
TEST_F(CheckpointDirs, VerificationCatchesEveryChange) {
    const std::string a = pattern_bytes(3000, 5);
    struct Case {
        std::string expected;  // empty: still verifies
        std::function<void(const fs::path& dir, std::string& id)> tamper;
    };
    auto edit_manifest = [](const fs::path& dir, std::string_view from, std::string_view to) {
        std::string text = read_bytes(dir / "manifest.json");
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        write_bytes(dir / "manifest.json", text);
    };
    const std::vector<Case> cases = {
        {"", [](const fs::path&, std::string&) {}},
        {"",  // re-indented and reordered
         [](const fs::path& dir, std::string&) {
             auto doc = nlohmann::json::parse(read_bytes(dir / "manifest.json"));
             write_bytes(dir / "manifest.json", doc.dump(7));
         }},
        {"checkpoint manifest evidence hash mismatch",
         [&](const fs::path& dir, std::string&) {
             edit_manifest(dir, "\"createdUnix\": 1700000002", "\"createdUnix\": 1700000003");
         }},
        {"checkpoint manifest evidence hash mismatch",
         [&](const fs::path& dir, std::string&) {
             edit_manifest(dir, "\"task-1\"", "\"task-2\"");
         }},
        {"checkpoint blob hash mismatch for x/a",
         [&](const fs::path& dir, std::string&) {
             std::string blob = a;
             blob[2999] ^= 0x40;
             write_bytes(dir / "blobs" / "00000000.bin", blob);
         }},
        {"checkpoint blob size mismatch for x/a",
         [&](const fs::path& dir, std::string&) {
             fs::resize_file(dir / "blobs" / "00000000.bin", 2999);
         }},
        {"checkpoint blob size mismatch for y",
         [&](const fs::path& dir, std::string&) {
             write_bytes(dir / "blobs" / "00000001.bin", "yy");
         }},
        {"checkpoint blob set does not match the manifest",
         [](const fs::path& dir, std::string&) { fs::remove(dir / "blobs" / "00000001.bin"); }},
        {"checkpoint blob set does not match the manifest",
         [](const fs::path& dir, std::string&) {
             write_bytes(dir / "blobs" / "00000002.bin", "");
         }},
        {"checkpoint blob set does not match the manifest",
         [](const fs::path& dir, std::string&) {
             fs::rename(dir / "blobs" / "00000001.bin", dir / "blobs" / "00000001.BIN");
         }},
        {"checkpoint blob directory contains a non-regular file",
         [](const fs::path& dir, std::string&) { fs::create_directory(dir / "blobs" / "sub"); }},
        {"checkpoint blob directory contains a non-regular file",
         [](const fs::path& dir, std::string&) {
             const fs::path blob = dir / "blobs" / "00000001.bin";
             fs::rename(blob, dir / "moved.bin");
             fs::create_symlink(dir / "moved.bin", blob);
         }},
        {"checkpoint manifest exceeds the 1 MiB safety limit",
         [](const fs::path& dir, std::string&) {
             write_bytes(dir / "manifest.json", std::string(kCheckpointMaxManifestBytes + 1, ' '));
         }},
        {"checkpoint manifest is not a regular file",
         [](const fs::path& dir, std::string&) {
             fs::rename(dir / "manifest.json", dir / "m.json");
             fs::create_symlink(dir / "m.json", dir / "manifest.json");
         }},
        {"checkpoint directory ID does not match the manifest",
         [](const fs::path& dir, std::string& id) {
             const std::string upper = "cp-" + ascii_upper_for_test(id.substr(3));
             fs::rename(dir, dir.parent_path() / upper);
             id = upper;
         }},
        {"checkpointId is invalid",
         [](const fs::path& dir, std::string& id) {
             fs::rename(dir, dir.string() + ".new");
             id += ".new";
         }},
        {"checkpoint manifest totalBytes is inconsistent",
         [&](const fs::path& dir, std::string&) {
             edit_manifest(dir, "\"totalBytes\": 3001", "\"totalBytes\": 3002");
         }},
    };
    for (const Case& c : cases) {
        const auto fa = add_file("x/a", a);
        const auto fy = add_file("y", "y");
        auto summary = create_checkpoint(default_env(), root_, request({fa, fy}), 1700000002);
        ASSERT_TRUE(summary) << summary.error();
        std::string id = summary->checkpointId;
        c.tamper(checkpoint_dir(id), id);
        auto verified = load_verified_checkpoint(default_env(), root_, id);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            EXPECT_EQ(error_of(verified), c.expected);
            EXPECT_EQ(verified.error().kind, CheckpointVerifyErrorKind::kUnproven) << c.expected;
            EXPECT_EQ(verify_checkpoint(default_env(), root_, id).error(), c.expected);
        }
    }

    auto missing = load_verified_checkpoint(default_env(), root_, "cp-" + std::string(32, '0'));
    EXPECT_EQ(error_of(missing),
              "cannot stat checkpoint manifest: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().kind, CheckpointVerifyErrorKind::kUnproven);
    EXPECT_EQ(
        error_of(load_verified_checkpoint(default_env(), root_, " cp-" + std::string(32, '0'))),
        "checkpointId is invalid");
}

// Each file the verification opens, refused for lack of descriptors, is
// told apart from a damaged checkpoint; any other failure of the same call
// leaves the checkpoint unproven.
TEST_F(CheckpointDirs, VerificationWithoutADescriptorIsNotADamagedCheckpoint) {
    auto summary = create_checkpoint(default_env(), root_, request({add_file("a", "a")}), 1);
    ASSERT_TRUE(summary) << summary.error();
    const std::string id = summary->checkpointId;
    struct Case {
        EnvOp op;
        std::string suffix;
        std::string words;
    };
    const Case cases[] = {{EnvOp::kOpen, "/manifest.json", "cannot read checkpoint manifest: "},
                          {EnvOp::kListDir, "/blobs", "cannot list checkpoint blobs: "},
                          {EnvOp::kOpen, ".bin", "cannot open checkpoint blob: "}};
    for (const Case& c : cases) {
        for (const int error : {EMFILE, ENFILE, EIO}) {
            FaultEnv env(default_env());
            env.fail_nth(c.op, 1, error, FaultAction::kFail, c.suffix);
            auto verified = load_verified_checkpoint(env, root_, id);
            ASSERT_FALSE(verified) << c.words;
            EXPECT_EQ(verified.error(), c.words + system_error_text(error));
            EXPECT_EQ(verified.error().kind, error == EIO
                                                 ? CheckpointVerifyErrorKind::kUnproven
                                                 : CheckpointVerifyErrorKind::kOutOfDescriptors)
                << verified.error();
        }
    }
    EXPECT_TRUE(load_verified_checkpoint(default_env(), root_, id));
}

TEST_F(CheckpointDirs, RootPreparation) {
    const std::string deep = (base_ / "a" / "b" / "checkpoints").string();
    EXPECT_EQ(*prepare_checkpoint_root(default_env(), deep), deep);
    EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(*prepare_checkpoint_root(default_env(), deep), deep);  // existing is fine
    // A link to a folder elsewhere (another disk, say) is followed.
    fs::create_directories(base_ / "elsewhere");
    fs::create_directories(base_ / "linked");
    fs::create_directory_symlink(base_ / "elsewhere", base_ / "linked" / "checkpoints");
    const std::string linked = (base_ / "linked" / "checkpoints").string();
    EXPECT_EQ(*prepare_checkpoint_root(default_env(), linked), linked);
    write_bytes(base_ / "file", "");
    auto file = prepare_checkpoint_root(default_env(), (base_ / "file").string());
    EXPECT_EQ(file.error(), "checkpoint root is not a directory");
    auto below = prepare_checkpoint_root(default_env(), (base_ / "file" / "checkpoints").string());
    ASSERT_FALSE(below);
    EXPECT_TRUE(below.error().starts_with("cannot ")) << below.error();
}

}  // namespace
}  // namespace kelvra::testing
