// One task update (a durable commit of the whole store) against a plain
// durable replace of the same bytes: write a new file, fsync it, rename it
// over the old one, fsync the folder. The anchor writes from a buffer that
// lives across rounds, as the store's own text does, filled (untimed) with
// the bytes the update just committed: neither side pays for touching
// fresh memory. Measured as interleaved pairs in the
// same run, median of the ratios, for stores of 1 to 2048 tasks. The goal
// rows are the store of one task (the commit's own overhead) and the full
// store of 2048 (a change must not redo the records it did not touch); the
// sizes between show how the cost grows with the document.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void plain_durable_replace(const std::string& dir, const std::string& text) {
    const std::string staged = dir + "/plain.json.tmp";
    const std::string live = dir + "/plain.json";
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(staged.c_str(), live.c_str()) != 0) std::abort();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Row {
    std::size_t tasks;
    std::size_t bytes;
    double update_ms;
    double plain_ms;
    double ratio;
};

Row measure(const std::string& root, std::size_t tasks, int pairs) {
    const std::string dir = root + "/n" + std::to_string(tasks);
    auto opened =
        kelvra::open_task_store(dir + "/tasks/tasks.json", 1'800'000'000, kelvra::default_env());
    if (!opened) std::abort();
    kelvra::TaskStore store = std::move(*opened);
    for (std::size_t i = 0; i < tasks; ++i) {
        kelvra::StoredTask t;
        t.taskId = "task-" + std::to_string(i);
        t.grantBinding = {"grant-1", 2};
        t.title = "Summarise the module " + std::to_string(i);
        t.objective = std::string(300, 'o');
        t.requestedCapabilities = {"repository.read", "repository.write"};
        t.createdUnix = t.updatedUnix = 1'800'000'000;
        store.document.records.emplace(t.taskId, std::move(t));
    }
    if (!kelvra::commit_task_store(store)) std::abort();
    std::vector<double> ratios, updates, plains;
    std::uint64_t revision = 1;
    std::size_t bytes = 0;
    std::string text;  // kept across rounds: its pages stay mapped
    for (int i = 0; i < pairs + 2; ++i) {
        kelvra::TaskPatch patch;
        patch.resumeCursor = "step " + std::to_string(i);
        auto start = Clock::now();
        auto updated = kelvra::update_task(store, "task-0", revision, patch, 1'800'000'000);
        const double update = seconds_since(start);
        if (!updated) std::abort();
        revision = updated->revision;
        text.assign(store.text);
        // The same bytes a fresh serialisation gives, checked in the
        // warm-up rounds only (its own large allocation must not sit just
        // before a timed write).
        if (i < 2 && text != kelvra::serialize_task_store(store.document)) std::abort();
        bytes = text.size();
        start = Clock::now();
        plain_durable_replace(dir + "/tasks", text);
        const double plain = seconds_since(start);
        if (i < 2) continue;  // warm-up pairs
        updates.push_back(update);
        plains.push_back(plain);
        ratios.push_back(update / plain);
    }
    return Row{tasks, bytes, median(updates) * 1e3, median(plains) * 1e3, median(ratios)};
}

}  // namespace

int main() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvra-bench-tasks-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string root = pattern;
    std::vector<Row> rows;
    for (std::size_t tasks : {1u, 16u, 256u, 2048u}) {
        rows.push_back(measure(root, tasks, tasks >= 2048 ? 15 : 31));
    }
    std::filesystem::remove_all(root);

    std::printf("%8s %12s %12s %12s %8s\n", "tasks", "bytes", "update ms", "plain ms", "ratio");
    for (const Row& r : rows) {
        std::printf("%8zu %12zu %12.3f %12.3f %7.2fx\n", r.tasks, r.bytes, r.update_ms, r.plain_ms,
                    r.ratio);
    }
    std::printf("growth 1 -> 2048 tasks: update %.1fx, plain %.1fx\n",
                rows.back().update_ms / rows.front().update_ms,
                rows.back().plain_ms / rows.front().plain_ms);
    for (const Row& r : rows) {
        if (r.tasks != 1 && r.tasks != 2048) continue;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2fx", r.ratio);
        std::printf(
            "bench-row\ttask update, %zu task%s\tplain write+fsync+rename+dir fsync\t<= "
            "1.3x\t%s\t%s\n",
            r.tasks, r.tasks == 1 ? "" : "s", ratio, r.ratio <= 1.3 ? "PASS" : "FAIL");
    }
    return 0;
}
