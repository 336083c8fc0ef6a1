// Verifying a full journal (32 MiB of records) against hashing the same file
// with OpenSSL's SHA-256 in the same process: the verification reads, checks
// and hashes every record, so it can never beat a plain hash; the goal is to
// stay within 3x of it. The ratio is the median over interleaved pairs, so
// both sides see the same machine load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/audit_journal.h"
#include "protocol/crypto.h"

namespace {

using kelvra::AuditDecision;
using kelvra::AuditRecord;

// Writes one valid journal into a temporary folder of its own, as full as the limits allow, and
// removes the folder when destroyed. records and bytes describe what was written, for checking the
// verification and for the throughput figures.
struct Fixture {
    std::string dir;
    std::string path;
    uint64_t records = 0;
    uint64_t bytes = 0;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvra-bench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer.
        dir = ::mkdtemp(pattern.data());
        path = dir + "/security-audit.jsonl";
        std::string content;
        content.reserve(kelvra::kAuditMaxFileBytes);
        // Start of the hash chain: record 1 names the zero hash as its predecessor, and each later
        // record names the hash of the one before it.
        std::string head = kelvra::kAuditZeroHash;
        for (uint64_t i = 1;; ++i) {
            AuditRecord record;
            record.material.sequence = i;
            record.material.timestampUnix = 1700000000 + i;
            record.material.event = kelvra::new_audit_event(
                "GUARD_DECISION", AuditDecision::kAllow, "GUARD_ALLOWED", "read_file",
                "repository.read", "grant-1", "task-1", "evidence-" + std::to_string(i));
            record.material.previousHash = head;
            // Taken after previousHash is set, because the hash covers the whole material,
            // including the link to the preceding record.
            record.recordHash = *kelvra::hash_audit_record(record.material);
            const std::string line = kelvra::audit_record_json(record) + "\n";
            // Tested before appending, so the journal ends on a whole record. If record 5 did not
            // fit, the loop would stop with records at 4.
            if (content.size() + line.size() > kelvra::kAuditMaxFileBytes ||
                i > kelvra::kAuditMaxRecords)
                break;
            content += line;
            head = record.recordHash;
            records = i;
        }
        bytes = content.size();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared from then on, so both sides work on the same file. It is
// destroyed at normal exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void verify_journal() {
    auto journal = kelvra::open_audit_journal(fixture().path, kelvra::default_env());
    // Comparing the count as well shows that the whole journal was taken in; a run that fails this
    // has no meaningful timing, so it stops.
    if (!journal || journal->records != fixture().records) {
        std::fprintf(stderr, "verification failed\n");
        std::abort();
    }
}

void hash_file() {
    int fd = ::open(fixture().path.c_str(), O_RDONLY | O_CLOEXEC);
    kelvra::Sha256 sha;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    // Keeps the optimizer from dropping a digest that is not used.
    benchmark::DoNotOptimize(sha.finish_hex());
}

void BM_VerifyFullJournal(benchmark::State& state) {
    for (auto _ : state) verify_journal();
    // Both benchmarks report the same bytes for each iteration, so their throughput figures can be
    // compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bytes));
    state.counters["records"] = static_cast<double>(fixture().records);
}
BENCHMARK(BM_VerifyFullJournal)->Unit(benchmark::kMillisecond);

void BM_Sha256SameFile(benchmark::State& state) {
    for (auto _ : state) hash_file();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bytes));
}
BENCHMARK(BM_Sha256SameFile)->Unit(benchmark::kMillisecond);

template <class F>
double seconds_of(F&& f) {
    // A steady clock is not moved by adjustments to the system time during a run.
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's vector in run order. Needs at least
// one value: for 15 it answers index 7, with seven on either side, and for an even count the upper
// of the two middle ones.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Runs the registered benchmarks first, then the paired measurement that gives the verdict.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();  // build the journal outside the timed runs
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    constexpr int kPairs = 15;
    std::vector<double> ratios;
    std::vector<double> verify_times;
    std::vector<double> hash_times;
    for (int i = 0; i < kPairs; ++i) {
        // Alternate which side runs first, so neither always meets a warm cache.
        double verify = 0;
        double hash = 0;
        if (i % 2 == 0) {
            verify = seconds_of(verify_journal);
            hash = seconds_of(hash_file);
        } else {
            hash = seconds_of(hash_file);
            verify = seconds_of(verify_journal);
        }
        verify_times.push_back(verify);
        hash_times.push_back(hash);
        // Divided pair by pair: 90 ms against 40 ms gives 2.25, and a slow spell that hits both
        // halves of a pair largely cancels out.
        ratios.push_back(verify / hash);
    }
    // The median of the ratios, not the ratio of the two medians printed below, so dividing those
    // may give a slightly different number.
    const double ratio = median(ratios);
    std::printf(
        "audit journal: %llu records, %llu bytes; verify %.1f ms, sha256 %.1f ms (medians)\n",
        static_cast<unsigned long long>(fixture().records),
        static_cast<unsigned long long>(fixture().bytes), median(verify_times) * 1e3,
        median(hash_times) * 1e3);
    // One tab-separated row. The verdict is in this text alone: the exit status is 0 for PASS and
    // FAIL alike.
    std::printf(
        "bench-row\taudit verification, 32 MiB, in process\tSHA-256 of the same bytes\t<= "
        "3x\t%.2fx\t%s\n",
        ratio, ratio <= 3.0 ? "PASS" : "FAIL");
    return 0;
}
