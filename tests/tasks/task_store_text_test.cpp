// A commit serialises only the records that changed since the last one and
// reuses the remembered text of the others. Whatever mix of changes comes
// (through the store's calls, in memory behind its back, refused or failed
// commits), the file must be byte for byte what serialising every record
// afresh gives; and the size limit counts the reused texts exactly.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "task_test_support.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

using task_test::draft;
using task_test::Folder;
using task_test::kNow;
using task_test::slurp;
using task_test::StepFaultEnv;
using task_test::stored;

// What is written is the question here, not whether it survives a power cut:
// flushes are skipped to keep hundreds of commits quick.
class NoFlushEnv : public ForwardingEnv {
  public:
    NoFlushEnv() : ForwardingEnv(default_env()) {}
    SysResult<void> fsync(int) override { return {}; }
};

// Texts that need escaping, trimming, multi-byte characters or the most
// bytes a field allows.
const std::vector<std::string> kTexts = {
    "plain",
    "tab\there \"quoted\" back\\slash",
    "\x01\x1f controls and \x7f",
    "\xE2\x82\xAC and \xC3\xBC",
    "  padded  ",
    "form\ffeed back\bspace",
    std::string(200, 'x'),
};

class RememberedText : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_task_store(folder_.store_path(), kNow, env_);
        ASSERT_TRUE(opened) << opened.error();
        store_ = std::move(*opened);
    }

    std::string file() const { return slurp(folder_.store_path()); }
    const std::string& text() { return kTexts[pick(kTexts.size())]; }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    // A random record's key; the store is never empty when this is asked.
    std::string any_key() {
        auto it = store_.document.records.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(store_.document.records.size())));
        return it->first;
    }

    Folder folder_;
    NoFlushEnv env_;
    TaskStore store_;
    std::mt19937 rng_;
    std::uint64_t now_ = kNow;
    int next_id_ = 0;
    int next_checkpoint_ = 0;
};

TEST_F(RememberedText, EveryCommitWritesWhatAFullSerialisationWrites) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        rng_.seed(seed);
        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            ++now_;
            // Creations come four times as often as any other change, so
            // the store grows to about a hundred tasks.
            const std::size_t draw = pick(12);
            const std::size_t op = store_.document.records.size() < 3 || draw < 3 ? 0 : draw - 3;
            const std::string key = op == 0 ? "" : any_key();
            const std::uint64_t revision = op == 0 ? 0 : store_.document.records.at(key).revision;
            switch (op) {
                case 0: {  // created through the store
                    char id[16];
                    std::snprintf(id, sizeof id, "t%03d", next_id_++ * 37 % 1000);
                    TaskDraft d = draft(id, {" Repository.Write", "repository.read"});
                    d.title = text();
                    d.objective = text();
                    (void)create_task(store_, d, now_);  // a repeated id is refused
                    break;
                }
                case 1: {  // patched through the store
                    TaskPatch patch;
                    if (pick(2)) patch.title = text();
                    if (pick(2)) patch.objective = text();
                    if (pick(2)) patch.resumeCursor = text();
                    if (pick(2)) patch.requestedCapabilities = {{"repository.read"}};
                    (void)update_task(store_, key, revision, patch, now_);  // terminal: refused
                    break;
                }
                case 2: {  // moved along a random legal edge
                    const auto target = static_cast<TaskState>(pick(kTaskStateCount));
                    if (!is_legal_task_transition(store_.document.records.at(key).state, target)) {
                        break;
                    }
                    auto permit = issue_transition_permit(key, revision, target, now_);
                    ASSERT_TRUE(permit);
                    std::optional<std::string_view> code;
                    if (pick(2)) code = "E_STEP";
                    ASSERT_TRUE(
                        transition_task(store_, key, revision, target, *permit, now_, code));
                    break;
                }
                case 3:
                    (void)request_task_cancel(store_, key, revision, now_);
                    break;
                case 4: {  // refused once a task holds 64 references
                    const std::string id = "cp-" + std::to_string(next_checkpoint_++);
                    (void)attach_task_checkpoint(
                        store_, key, revision,
                        CheckpointReference{id, CheckpointKind::kContentSnapshot, text(),
                                            std::string(64, 'a'), now_},
                        now_);
                    break;
                }
                case 5: {  // changed in memory behind the store's back, then committed
                    StoredTask& task = store_.document.records.at(key);
                    task.resume.lastHeartbeatUnix = now_;
                    task.lastErrorCode = "E_MEMORY";
                    if (pick(2)) task.title = text();
                    ASSERT_TRUE(commit_task_store(store_));
                    break;
                }
                case 6:  // removed in memory, then committed
                    store_.document.records.erase(key);
                    ASSERT_TRUE(commit_task_store(store_));
                    break;
                case 7: {  // a good change and a bad record: the commit is refused
                    const std::string before = file();
                    store_.document.records.at(key).title = text();
                    // Placed right after the changed record or before every
                    // other; wrong by its key or by an empty title.
                    const std::string bad_key = pick(2) ? key + "-bad" : "a-bad";
                    const bool wrong_key = pick(2) != 0;
                    StoredTask bad = stored(wrong_key ? bad_key + "x" : bad_key);
                    if (!wrong_key) bad.title = "";
                    ASSERT_TRUE(store_.document.records.emplace(bad_key, bad).second);
                    const auto full = validate_task_store(store_.document);
                    ASSERT_FALSE(full);
                    auto committed = commit_task_store(store_);
                    ASSERT_FALSE(committed);
                    EXPECT_EQ(committed.error(), full.error());
                    EXPECT_EQ(file(), before);
                    store_.document.records.erase(bad_key);
                    ASSERT_TRUE(commit_task_store(store_));
                    break;
                }
                case 8: {  // the write fails: memory and file stay as they were
                    const TaskStoreDocument memory = store_.document;
                    const std::string before = file();
                    StepFaultEnv failing;
                    failing.counted = {"rename"};
                    failing.fail_at = 1;
                    store_.env = &failing;
                    TaskPatch patch;
                    patch.title = "never written";
                    auto updated = update_task(store_, key, revision, patch, now_);
                    store_.env = &env_;
                    if (is_terminal_task_state(memory.records.at(key).state)) break;
                    ASSERT_FALSE(updated);
                    EXPECT_EQ(store_.document, memory);
                    EXPECT_EQ(file(), before);
                    break;
                }
            }
            ASSERT_EQ(file(), serialize_task_store(store_.document));
        }
    }
    // What was written reads back as what memory holds.
    TaskStoreDocument expected = store_.document;
    (void)recover_task_store_on_restart(expected, now_);
    auto reopened = open_task_store(folder_.store_path(), now_, env_);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_GT(reopened->document.records.size(), 50u);
    EXPECT_EQ(reopened->document, expected);
}

// A document of exactly 16 MiB is written; one more byte is refused, with
// memory and file left as they were.
TEST(TaskStoreSizeLimit, ExactlySixteenMiBIsWrittenAndOneByteMoreIsNot) {
    Folder folder;
    NoFlushEnv env;
    auto opened = open_task_store(folder.store_path(), kNow, env);
    ASSERT_TRUE(opened) << opened.error();
    TaskStore store = std::move(*opened);

    auto record = [](const std::string& id, std::size_t objective, std::size_t references) {
        StoredTask t = stored(id);
        t.objective = std::string(objective, 'o');
        for (std::size_t r = 0; r < references; ++r) {
            t.checkpointRefs.push_back(
                CheckpointReference{"cp-" + std::to_string(r), CheckpointKind::kGitCommit,
                                    std::string(1000, 'l'), std::string(64, 'a'), 1});
        }
        return t;
    };
    // Sizes are added up here from single records; the file's own length
    // then checks the sum.
    constexpr std::size_t kSeparator = 6;  // ",\n    " between two records
    auto member = [](const StoredTask& t) { return task_store_record_member(t.taskId, t).size(); };
    std::size_t total = serialize_task_store(store.document).size() - 4;  // without "{}\n}"
    total += 6 + 6;  // "{\n    " and "\n  }\n}" around the records
    const std::size_t big = member(record("big00000", 4000, 12));
    const std::size_t small = member(record("mid00000", 1, 0));
    const std::size_t pad_base = member(record("pad", 1, 0));
    int count = 0;
    auto add = [&](StoredTask t, std::size_t size) {
        total += size + (store.document.records.empty() ? 0 : kSeparator);
        store.document.records.emplace(t.taskId, std::move(t));
        ++count;
    };
    char id[16];
    // Big records while a big one, some small ones and the pad still fit,
    // then small ones while the pad still fits with room to tune.
    while (total + 2 * (big + small + kSeparator) + pad_base < kTaskStoreMaxBytes) {
        std::snprintf(id, sizeof id, "big%05d", count);
        add(record(id, 4000, 12), big);
    }
    while (total + kSeparator + small + kSeparator + pad_base + 3000 < kTaskStoreMaxBytes) {
        std::snprintf(id, sizeof id, "mid%05d", count);
        add(record(id, 1, 0), small);
    }
    const std::size_t objective = kTaskStoreMaxBytes - total - kSeparator - pad_base + 1;
    ASSERT_GE(objective, 1u);
    ASSERT_LE(objective, kTaskObjectiveMaxBytes);
    add(record("pad", objective, 0), pad_base + objective - 1);
    ASSERT_LE(store.document.records.size(), kTaskStoreMaxRecords);

    ASSERT_TRUE(commit_task_store(store));
    const std::string written = slurp(folder.store_path());
    EXPECT_EQ(written.size(), kTaskStoreMaxBytes);
    EXPECT_EQ(written, serialize_task_store(store.document));

    const TaskStoreDocument before = store.document;
    TaskPatch longer;
    longer.title = "Title of pad!";  // one byte more than the stored title
    EXPECT_EQ(update_task(store, "pad", 1, longer, kNow).error(),
              "task store exceeds the 16 MiB safety limit");
    EXPECT_EQ(store.document, before);
    EXPECT_EQ(slurp(folder.store_path()), written);

    TaskPatch same_length;
    same_length.title = "Title of paD";
    ASSERT_TRUE(update_task(store, "pad", 1, same_length, kNow));
    EXPECT_EQ(slurp(folder.store_path()).size(), kTaskStoreMaxBytes);
}

}  // namespace
}  // namespace kelvra
