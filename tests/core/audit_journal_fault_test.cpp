// Faults during an append: a full disk, an I/O error on flush, and a process
// killed at any moment must never leave a journal that the next start
// refuses, nor lose an acknowledged record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "audit_journal_support.h"
#include "core/audit_journal.h"
#include "protocol/fault_env.h"
#include "protocol/text.h"
#include "support/temp_root.h"
#include "support/test_seed.h"

namespace kelvra {
namespace {

using testing::read_file;
using testing::sample_event;
using testing::TempRoot;

constexpr uint64_t kNow = 1700000500;

class AppendFaultEnv : public ForwardingEnv {
  public:
    AppendFaultEnv() : ForwardingEnv(default_env()) {}
    int write_error = 0;      // fail writes after passing half the bytes through
    int fsync_error = 0;      // fail fsync ...
    int fsync_failures = -1;  // ... this many times (-1: always)
    int truncate_error = 0;   // fail ftruncate
    // Faults hit the journal file only, not the append's size note.
    int dir_fsync_error = 0;  // fail the flush of a folder
    SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
        auto fd = ForwardingEnv::open(path, flags, mode);
        if (fd && path.ends_with(".jsonl")) journal_fd = *fd;
        if (fd && (flags & O_DIRECTORY)) dir_fd = *fd;
        return fd;
    }
    int journal_fd = -1;
    int dir_fd = -1;
    SysResult<size_t> write(int fd, const void* data, size_t size) override {
        if (write_error != 0 && fd == journal_fd) {
            if (size > 1) (void)ForwardingEnv::write(fd, data, size / 2);
            return std::unexpected(write_error);
        }
        return ForwardingEnv::write(fd, data, size);
    }
    SysResult<void> fsync(int fd) override {
        if (dir_fsync_error != 0 && fd == dir_fd) return std::unexpected(dir_fsync_error);
        if (fsync_error != 0 && fsync_failures != 0 && fd == journal_fd) {
            if (fsync_failures > 0) --fsync_failures;
            return std::unexpected(fsync_error);
        }
        return ForwardingEnv::fsync(fd);
    }
    SysResult<void> ftruncate(int fd, uint64_t size) override {
        if (truncate_error != 0) return std::unexpected(truncate_error);
        return ForwardingEnv::ftruncate(fd, size);
    }
    void clear() {
        write_error = fsync_error = truncate_error = dir_fsync_error = 0;
        fsync_failures = -1;
    }
};

TEST(AuditJournalFaults, FailedAppendIsCutBackAndTheChainGoesOn) {
    struct Case {
        const char* name;
        int write_error;
        int fsync_error;
        std::string error;
    };
    const Case cases[] = {
        {"ENOSPC while writing", ENOSPC, 0,
         "cannot append audit record: " + system_error_text(ENOSPC)},
        {"EIO while writing", EIO, 0, "cannot append audit record: " + system_error_text(EIO)},
        {"EIO while flushing", 0, EIO, "cannot flush audit record: " + system_error_text(EIO)},
        {"ENOSPC while flushing", 0, ENOSPC,
         "cannot flush audit record: " + system_error_text(ENOSPC)},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        AppendFaultEnv env;
        auto journal = open_audit_journal(path, env);
        ASSERT_TRUE(journal.has_value());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(append_audit_record(*journal, sample_event(i), kNow).has_value());
        const std::string before = read_file(path);
        const std::string head = journal->headHash;

        env.write_error = c.write_error;
        // Only the append's own flush fails; the cut-back flush must work.
        env.fsync_error = c.fsync_error;
        env.fsync_failures = 1;
        auto failed = append_audit_record(*journal, sample_event(9), kNow);
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_EQ(failed.error(), c.error) << c.name;
        EXPECT_EQ(journal->records, 3u) << c.name;
        EXPECT_EQ(journal->headHash, head) << c.name;
        env.clear();
        EXPECT_EQ(read_file(path), before) << c.name << ": the unacknowledged line is cut away";
        // The next start verifies the journal, and the chain goes on.
        ASSERT_TRUE(open_audit_journal(path, default_env()).has_value()) << c.name;
        ASSERT_TRUE(append_audit_record(*journal, sample_event(10), kNow).has_value()) << c.name;
        auto reopened = open_audit_journal(path, default_env());
        ASSERT_TRUE(reopened.has_value()) << c.name << ": " << reopened.error();
        EXPECT_EQ(reopened->records, 4u) << c.name;
        EXPECT_EQ(reopened->headHash, journal->headHash) << c.name;
    }
}

// A journal created by this start is flushed into its folder before any
// record can be acknowledged; a folder that cannot be flushed stops the start.
TEST(AuditJournalFaults, NewJournalWhoseFolderCannotBeFlushedIsRefused) {
    struct Case {
        const char* name;
        bool folder_exists;
        std::string error;
    };
    const Case cases[] = {
        {"new journal in an existing folder", true,
         "cannot create audit journal: " + system_error_text(EIO)},
        {"new folder", false, "cannot create audit directory: " + system_error_text(EIO)},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        if (c.folder_exists) std::filesystem::create_directories(root.path("audit"));
        AppendFaultEnv env;
        env.dir_fsync_error = EIO;
        auto refused = open_audit_journal(path, env);
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.error) << c.name;
        // A journal that already exists needs no folder flush to be opened.
        env.clear();
        ASSERT_TRUE(open_audit_journal(path, env).has_value()) << c.name;
        env.dir_fsync_error = EIO;
        EXPECT_TRUE(open_audit_journal(path, env).has_value()) << c.name;
    }
}

// A flush that keeps failing also fails the cut-back flush; then the
// journal cannot know what is on disk and stops appending for this run.
TEST(AuditJournalFaults, WhenTheCutBackFailsEveryLaterAppendIsRefused) {
    struct Case {
        const char* name;
        int write_error;
        int fsync_error;
        int truncate_error;
        std::string error;
        uint64_t records_at_next_start;  // a complete but unflushed line may stay
    };
    const Case cases[] = {
        {"write and truncate fail", ENOSPC, 0, EIO,
         "cannot append audit record: " + system_error_text(ENOSPC), 1},
        {"flush keeps failing", 0, EIO, 0, "cannot flush audit record: " + system_error_text(EIO),
         1},
        {"flush and truncate fail", 0, EIO, EROFS,
         "cannot flush audit record: " + system_error_text(EIO), 2},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        AppendFaultEnv env;
        auto journal = open_audit_journal(path, env);
        ASSERT_TRUE(journal.has_value());
        ASSERT_TRUE(append_audit_record(*journal, sample_event(1), kNow).has_value());
        env.write_error = c.write_error;
        env.fsync_error = c.fsync_error;
        env.truncate_error = c.truncate_error;
        auto failed = append_audit_record(*journal, sample_event(2), kNow);
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_EQ(failed.error(), c.error) << c.name;
        env.clear();
        const std::string after_failure = read_file(path);
        for (int i = 0; i < 3; ++i) {
            auto refused = append_audit_record(*journal, sample_event(3), kNow);
            ASSERT_FALSE(refused.has_value()) << c.name;
            EXPECT_EQ(refused.error(), c.error) << c.name;
        }
        EXPECT_EQ(read_file(path), after_failure)
            << c.name << ": nothing follows a line that may be partial";
        EXPECT_EQ(journal->records, 1u) << c.name;
        // The status says so instead of claiming a verified journal.
        EXPECT_EQ(audit_status_to_value(audit_status(*journal)).dump(),
                  nlohmann::json({{"appendsRefused", true},
                                  {"headHash", journal->headHash},
                                  {"records", 1},
                                  {"refusal", c.error},
                                  {"schemaVersion", 1},
                                  {"verified", false}})
                      .dump())
            << c.name;
        // The next start finds the size note and cuts away what this run
        // could not.
        auto next = open_audit_journal(path, default_env());
        ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error();
        EXPECT_EQ(next->records, c.records_at_next_start) << c.name;
        if (c.records_at_next_start == 1) {
            EXPECT_EQ(next->headHash, journal->headHash) << c.name;
        }
        EXPECT_FALSE(testing::exists(path + ".pending")) << c.name;
        // Validation still answers first, with its own text.
        AuditEvent bad = sample_event(4);
        bad.reasonCode = "";
        EXPECT_EQ(append_audit_record(*journal, bad, kNow).error(),
                  "reasonCode must contain between 1 and 96 characters");
    }
}

// A child appends as fast as it can and reports each acknowledged sequence
// number; it is killed at random moments. Every restart must verify the
// journal and hold every acknowledged record.
TEST(AuditJournalFaults, KilledAppenderNeverLosesAnAcknowledgedRecord) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    const unsigned seed = kelvra::testing::test_seed();
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::mt19937 random(seed);
    uint64_t acknowledged = 0;
    for (int round = 0; round < 25; ++round) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            auto journal = open_audit_journal(path, default_env());
            if (!journal) ::_exit(3);
            for (uint64_t i = 0;; ++i) {
                auto status = append_audit_record(*journal, sample_event(i), kNow);
                if (!status) ::_exit(4);
                const uint64_t sequence = status->records;
                if (::write(pipe_fds[1], &sequence, sizeof sequence) != sizeof sequence) ::_exit(5);
            }
        }
        ::close(pipe_fds[1]);
        // The kill lands only after the first acknowledgement (however long
        // the start takes), then at a random moment among later appends.
        uint64_t sequence = 0;
        const bool first = ::read(pipe_fds[0], &sequence, sizeof sequence) == sizeof sequence;
        if (first) acknowledged = sequence;
        const int wait_us = std::uniform_int_distribution<int>(0, 20000)(random);
        ::usleep(static_cast<useconds_t>(wait_us));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(first) << "the child never acknowledged a record";
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);
        while (::read(pipe_fds[0], &sequence, sizeof sequence) == sizeof sequence)
            acknowledged = sequence;
        ::close(pipe_fds[0]);

        auto journal = open_audit_journal(path, default_env());
        ASSERT_TRUE(journal.has_value()) << "round " << round << ": " << journal.error();
        EXPECT_GE(journal->records, acknowledged) << "round " << round;
        acknowledged = journal->records;
    }
    EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

// The size note is trusted only when its offset is exactly the start of an
// unfinished last line; everything else is a stale note that must never cut
// an acknowledged record.
TEST(AuditJournalFaults, SizeNoteDecidesWhatAStartCutsAway) {
    const auto lines = testing::make_chain(4);
    const std::string three = lines[0] + lines[1] + lines[2];
    const std::string torn = lines[3].substr(0, 50);
    enum class Note { kNone, kText, kFolder, kFifo };
    struct Case {
        const char* name;
        std::string content;
        Note kind;
        std::string note;
        const char* error;  // nullptr: opens with `records`
        uint64_t records;
        bool cut;  // the torn bytes are kept beside the journal and cut away
    };
    const Case cases[] = {
        {"fitting note: torn last line is cut", three + torn, Note::kText,
         std::to_string(three.size()), nullptr, 3, true},
        {"fitting note of 0: a journal of one torn line", torn, Note::kText, "0", nullptr, 0, true},
        {"complete line after the noted size stays", three + lines[3], Note::kText,
         std::to_string(three.size()), nullptr, 4, false},
        {"nothing written after the note", three, Note::kText, std::to_string(three.size()),
         nullptr, 3, false},
        {"stale note before acknowledged records cuts nothing", three + torn, Note::kText,
         std::to_string(lines[0].size()), "audit journal has a torn trailing record", 0, false},
        {"note of 0 never erases the journal", three + torn, Note::kText, "0",
         "audit journal has a torn trailing record", 0, false},
        {"note of 0 on a whole journal", three, Note::kText, "0", nullptr, 3, false},
        {"offset inside the last line", three + torn, Note::kText,
         std::to_string(three.size() + 10), "audit journal has a torn trailing record", 0, false},
        {"offset inside an acknowledged line", three, Note::kText,
         std::to_string(three.size() - 10), nullptr, 3, false},
        {"torn line without a note is refused", three + torn, Note::kNone, "",
         "audit journal has a torn trailing record", 0, false},
        {"unreadable note is dropped", three + torn, Note::kText, "12x",
         "audit journal has a torn trailing record", 0, false},
        {"empty note is dropped", three + torn, Note::kText, "",
         "audit journal has a torn trailing record", 0, false},
        {"note beyond the file changes nothing", three, Note::kText, "999999", nullptr, 3, false},
        {"folder at the note's path", three, Note::kFolder, "", nullptr, 3, false},
        {"FIFO at the note's path", three, Note::kFifo, "", nullptr, 3, false},
    };
    for (const auto& c : cases) {
        TempRoot root;
        std::filesystem::create_directories(root.path("logs"));
        const std::string path = root.path("audit/security-audit.jsonl");
        const std::string note = path + ".pending";
        testing::write_file(path, c.content);
        if (c.kind == Note::kText) testing::write_file(note, c.note);
        if (c.kind == Note::kFolder) std::filesystem::create_directories(note + "/inside");
        if (c.kind == Note::kFifo) {
            ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
        }
        auto journal = open_audit_journal(path, default_env());
        if (c.error == nullptr) {
            ASSERT_TRUE(journal.has_value()) << c.name << ": " << journal.error();
            EXPECT_EQ(journal->records, c.records) << c.name;
        } else {
            ASSERT_FALSE(journal.has_value()) << c.name;
            EXPECT_EQ(journal.error(), c.error) << c.name;
        }
        EXPECT_FALSE(testing::exists(note)) << c.name;
        const std::string log = read_file(root.path("logs/core.log"));
        const std::string kept_path = path + ".torn-" + c.note;
        if (c.cut) {
            EXPECT_EQ(read_file(path), c.content.substr(0, c.content.size() - torn.size()))
                << c.name;
            EXPECT_EQ(read_file(kept_path), torn) << c.name << ": the cut bytes are kept";
            EXPECT_NE(log.find("\tAUDIT_RECOVERY\tunfinished audit line cut at offset " + c.note +
                               " (50 bytes kept in " + kept_path + ")\n"),
                      std::string::npos)
                << c.name << ": " << log;
        } else {
            EXPECT_EQ(read_file(path), c.content) << c.name << ": judged as it stands";
            EXPECT_FALSE(testing::exists(kept_path)) << c.name;
            if (c.kind != Note::kNone) {
                EXPECT_NE(log.find("\tAUDIT_RECOVERY\tstale audit size note removed: "),
                          std::string::npos)
                    << c.name << ": " << log;
            }
        }
        if (journal) {
            // The chain goes on: the note's path is free for the next append.
            EXPECT_TRUE(append_audit_record(*journal, sample_event(9), kNow).has_value()) << c.name;
            EXPECT_TRUE(open_audit_journal(path, default_env()).has_value()) << c.name;
        }
    }
}

// A note folder moved aside keeps its content; a second one at the next start
// is moved to another name.
TEST(AuditJournalFaults, FolderAtTheNotePathIsMovedAsideAtEveryStart) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    testing::write_file(path, testing::join(testing::make_chain(2)));
    for (int start = 1; start <= 2; ++start) {
        std::filesystem::create_directories(path + ".pending");
        testing::write_file(path + ".pending/kept", "x");
        auto journal = open_audit_journal(path, default_env());
        ASSERT_TRUE(journal.has_value()) << journal.error();
        EXPECT_EQ(read_file(path + ".pending.stale-" + std::to_string(start) + "/kept"), "x");
    }
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

// Every acknowledged append is still there after a power cut at any step of
// the next one, and the journal left behind verifies.
TEST(AuditJournalFaults, AcknowledgedAppendsSurviveAPowerCut) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&)> arm;
    };
    const Case cases[] = {
        {"after the size note", [](FaultEnv& env) { env.cut_power_at("audit.noted"); }},
        {"before the line is written",
         [](FaultEnv& env) {
             env.fail_nth(EnvOp::kWrite, 1, 0, FaultAction::kPowerCut, ".jsonl");
         }},
        {"before the line is flushed",
         [](FaultEnv& env) {
             env.fail_nth(EnvOp::kFsync, 1, 0, FaultAction::kPowerCut, ".jsonl");
         }},
        {"after the flush, before the answer",
         [](FaultEnv& env) { env.cut_power_at("audit.flushed"); }},
    };
    for (const auto& c : cases) {
        for (int acknowledged : {0, 1, 5}) {
            TempRoot root;
            std::filesystem::create_directories(root.path("logs"));
            const std::string path = root.path("audit/security-audit.jsonl");
            FaultEnv env(default_env());
            auto journal = open_audit_journal(path, env);
            ASSERT_TRUE(journal.has_value()) << journal.error();
            for (int i = 0; i < acknowledged; ++i)
                ASSERT_TRUE(append_audit_record(*journal, sample_event(i), kNow).has_value());
            const std::string head = journal->headHash;
            c.arm(env);
            const bool answered = append_audit_record(*journal, sample_event(99), kNow).has_value();
            ASSERT_TRUE(env.power_is_off()) << c.name;
            env.cut_power();

            auto reopened = open_audit_journal(path, default_env());
            ASSERT_TRUE(reopened.has_value())
                << c.name << " after " << acknowledged << ": " << reopened.error();
            const uint64_t floor = static_cast<uint64_t>(acknowledged) + (answered ? 1 : 0);
            EXPECT_GE(reopened->records, floor) << c.name;
            EXPECT_LE(reopened->records, static_cast<uint64_t>(acknowledged) + 1) << c.name;
            if (reopened->records == static_cast<uint64_t>(acknowledged)) {
                EXPECT_EQ(reopened->headHash, head) << c.name;
            }
            EXPECT_FALSE(testing::exists(path + ".pending")) << c.name;
            // The chain goes on after the restart.
            EXPECT_TRUE(append_audit_record(*reopened, sample_event(7), kNow).has_value());
            EXPECT_TRUE(open_audit_journal(path, default_env()).has_value()) << c.name;
        }
    }
}

// Sealing at start is durable step by step: a power cut before any call of
// the seal and the first append leaves either the full journal or the sealed
// one with a live journal continuing it, and the next start goes on.
TEST(AuditJournalFaults, SealingSurvivesAPowerCutAtEveryStep) {
    TempRoot root;
    std::filesystem::create_directories(root.path("logs"));
    const std::string path = root.path("audit/security-audit.jsonl");
    const std::string full = testing::make_chain_of_bytes(kAuditMaxFileBytes);
    const uint64_t count = static_cast<uint64_t>(std::count(full.begin(), full.end(), '\n'));
    const std::string sealed =
        root.path("audit/security-audit.1-" + std::to_string(count) + ".jsonl");
    testing::write_file(path, full);
    const auto verified = open_audit_journal(path, default_env());
    ASSERT_TRUE(verified.has_value());
    bool completed = false;
    for (uint64_t nth = 1; !completed; ++nth) {
        ASSERT_LT(nth, 100u) << "the seal never completed";
        std::filesystem::remove_all(root.path("audit"));
        testing::write_file(path, full);
        auto journal = verified;  // the same file, verified once
        FaultEnv env(default_env());
        journal->env = &env;
        env.fail_nth(EnvOp::kAny, nth, 0, FaultAction::kPowerCut);
        bool answered = false;
        if (seal_audit_journal_when_full(*journal, sample_event(1), kNow).has_value())
            answered = append_audit_record(*journal, sample_event(1), kNow).has_value();
        completed = !env.power_is_off();
        env.cut_power();

        auto reopened = open_audit_journal(path, default_env());
        ASSERT_TRUE(reopened.has_value()) << "cut before call " << nth << ": " << reopened.error();
        if (testing::exists(sealed)) {
            EXPECT_EQ(testing::read_file(sealed), full) << nth;
            EXPECT_EQ(reopened->firstSequence, count + 1) << nth;
        } else {
            EXPECT_EQ(testing::read_file(path), full) << nth;
            EXPECT_FALSE(answered) << nth;
        }
        if (answered) {
            EXPECT_EQ(reopened->records, 1u) << nth << ": the acknowledged record";
        }
        // Whatever the cut left, the next start seals if needed and appends.
        ASSERT_TRUE(seal_audit_journal_when_full(*reopened, sample_event(2), kNow).has_value());
        ASSERT_TRUE(append_audit_record(*reopened, sample_event(2), kNow).has_value()) << nth;
    }
}

}  // namespace
}  // namespace kelvra
