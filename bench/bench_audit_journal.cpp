// Verifying a full journal (32 MiB of records) against hashing the same file
// with OpenSSL's SHA-256: the verification parses, re-serialises and hashes
// every record, so it can never beat a plain hash; the goal is to stay within
// 4x of it.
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

struct Fixture {
    std::string dir;
    std::string path;
    uint64_t records = 0;
    uint64_t bytes = 0;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvra-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        path = dir + "/security-audit.jsonl";
        std::string content;
        content.reserve(kelvra::kAuditMaxFileBytes);
        std::string head = kelvra::kAuditZeroHash;
        for (uint64_t i = 1;; ++i) {
            AuditRecord record;
            record.material.sequence = i;
            record.material.timestampUnix = 1700000000 + i;
            record.material.event = kelvra::new_audit_event(
                "GUARD_DECISION", AuditDecision::kAllow, "GUARD_ALLOWED", "read_file",
                "repository.read", "grant-1", "task-1", "evidence-" + std::to_string(i));
            record.material.previousHash = head;
            record.recordHash = *kelvra::hash_audit_record(record.material);
            const std::string line = kelvra::audit_record_json(record) + "\n";
            if (content.size() + line.size() > kelvra::kAuditMaxFileBytes ||
                i > kelvra::kAuditMaxRecords)
                break;
            content += line;
            head = record.recordHash;
            records = i;
        }
        bytes = content.size();
        std::ofstream(path, std::ios::binary) << content;
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void verify_journal() {
    auto journal = kelvra::open_audit_journal(fixture().path);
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
    benchmark::DoNotOptimize(sha.finish_hex());
}

void BM_VerifyFullJournal(benchmark::State& state) {
    for (auto _ : state) verify_journal();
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
double median_seconds(F&& f, int runs) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();  // build the journal outside the timed runs
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double verify = median_seconds(verify_journal, 7);
    const double hash = median_seconds(hash_file, 7);
    std::printf(
        "audit journal: %llu records, %llu bytes; verify %.1f ms, sha256 %.1f ms, ratio %.2fx "
        "(goal <= 4x)\n",
        static_cast<unsigned long long>(fixture().records),
        static_cast<unsigned long long>(fixture().bytes), verify * 1e3, hash * 1e3, verify / hash);
    return 0;
}
