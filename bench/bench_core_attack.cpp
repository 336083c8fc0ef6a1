// The owner's calls while another local user attacks the Core, against the
// same calls to the unloaded Core in the same run: 32 loops of wrong-token
// lines with 1 MiB of params, 1,100 such loops (again beside 16 busy loops,
// a busy machine), and connection churn in four forms: one or two
// processes, each keeping its newest 2,000 connections and closing the
// oldest with a reset (RST) or an ordinary close (FIN), each form at rest and
// beside 16 busy loops. The attacker (kelvra-test-attacker, beside this
// program) runs as nobody, so this benchmark needs root, as CI has. Each
// owner call is a real client call ("core.health", with the listener check
// and the clients' limits: 450 ms to connect, 3 s to answer). Rows: the
// owner's p50 against the unloaded p50 (goal: under 100 ms, and every call
// answered), for the busy machine and the churn p50 and p99 with the failed
// calls, and the Core's peak memory (goal: under 256 MiB).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "protocol/core_config.h"
#include "protocol/core_exchange.h"
#include "tests/attacker/attacker_process.h"

namespace {

using kelvra::attacker::Attacker;
using kelvra::attacker::BusyLoops;
using kelvra::attacker::Clock;
using kelvra::bench::CoreProcess;

struct Calls {
    std::vector<double> seconds;
    int failed = 0;
};

class OwnerClient {
  public:
    explicit OwnerClient(const CoreProcess& core) {
        config_ = kelvra::default_core_config(core.localappdata() + "/Kelvra-AI");
        config_.listenPort = core.port();
        std::ifstream file(core.localappdata() + "/Kelvra-AI/secrets/core.token");
        std::stringstream token;
        token << file.rdbuf();
        token_ = token.str();
    }
    void call(Calls& calls) const {
        const auto start = Clock::now();
        const auto result = kelvra::exchange_core_request(config_, token_, "core.health", nullptr);
        calls.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!result) ++calls.failed;
    }

  private:
    kelvra::CoreConfig config_;
    std::string token_;
};

std::string attacker_binary() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvra-test-attacker")
        .string();
}

// The owner's calls while the attack (one or more attackers) runs, at most
// one every 20 ms so the owner is a client, not a load of its own.
Calls calls_during(const OwnerClient& owner, std::vector<Attacker*> attackers) {
    Calls calls;
    for (int i = 0; i < 2000; ++i) {
        bool running = false;
        for (Attacker* a : attackers) running = a->running() || running;
        if (!running && i > 0) break;
        owner.call(calls);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return calls;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

void print_row(const std::string& work, const std::string& goal, double ratio, bool pass) {
    std::printf("bench-row\t%s\tunloaded Core\t%s\t%.2fx\t%s\n", work.c_str(), goal.c_str(), ratio,
                pass ? "PASS" : "FAIL");
}

void report_percentiles(const std::string& attack, const Calls& idle, const Calls& loaded) {
    const double idle_p50 = kelvra::bench::median(idle.seconds);
    const double p50 = kelvra::bench::median(loaded.seconds);
    const double p99 = percentile(loaded.seconds, 0.99);
    std::printf(
        "%s: owner core.health p50 %.2f ms, p99 %.2f ms (unloaded p50 %.2f ms), %d of %zu "
        "calls failed\n",
        attack.c_str(), p50 * 1e3, p99 * 1e3, idle_p50 * 1e3, loaded.failed, loaded.seconds.size());
    const std::string calls = " (" + std::to_string(loaded.failed) + "/" +
                              std::to_string(loaded.seconds.size()) + " failed)";
    print_row("owner core.health p50, " + attack + calls, "p50 < 100 ms, none failed",
              p50 / idle_p50, p50 < 0.1 && loaded.failed == 0);
    print_row("owner core.health p99, " + attack + calls, "p99 < 3 s, none failed", p99 / idle_p50,
              p99 < 3 && loaded.failed == 0);
}

void report(const std::string& attack, const Calls& idle, const Calls& loaded, uint64_t idle_peak,
            uint64_t loaded_peak, bool p50_goal, bool memory_row) {
    const double idle_p50 = kelvra::bench::median(idle.seconds);
    const double p50 = kelvra::bench::median(loaded.seconds);
    const double worst = *std::max_element(loaded.seconds.begin(), loaded.seconds.end());
    std::printf(
        "%s: owner core.health p50 %.2f ms (unloaded %.2f ms), slowest %.0f ms, %d of %zu "
        "calls failed; Core peak memory %.0f MiB (unloaded %.0f MiB)\n",
        attack.c_str(), p50 * 1e3, idle_p50 * 1e3, worst * 1e3, loaded.failed,
        loaded.seconds.size(), static_cast<double>(loaded_peak) / (1 << 20),
        static_cast<double>(idle_peak) / (1 << 20));
    const std::string work = "owner core.health p50, " + attack + " (" +
                             std::to_string(loaded.failed) + "/" +
                             std::to_string(loaded.seconds.size()) + " failed)";
    if (p50_goal) {
        print_row(work, "p50 < 100 ms, none failed", p50 / idle_p50,
                  p50 < 0.1 && loaded.failed == 0);
    } else {
        // The clients' limit is 3 s a call: every call answered within it.
        print_row(work, "none failed, all < 3 s", p50 / idle_p50, worst < 3 && loaded.failed == 0);
    }
    if (memory_row) {
        print_row("Core peak memory, " + attack, "< 256 MiB",
                  static_cast<double>(loaded_peak) / static_cast<double>(idle_peak),
                  loaded_peak < (256u << 20));
    }
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("bench-row\tCore under another user's attack\tunloaded Core\t-\t0.00x\tFAIL\n");
        std::fprintf(stderr, "the attacker runs as nobody: this benchmark needs root\n");
        return 1;
    }
    struct Attack {
        std::string name;
        std::vector<std::vector<std::string>> attackers;  // arguments after the port
        bool p50_goal;
        bool memory_row;
        int busy_loops;    // beside the attack, started after the unloaded calls
        bool percentiles;  // p50 and p99 rows with the failed calls
    };
    const std::string flood = "1,100 flooding loops of another user";
    const std::string busy = ", beside 16 busy loops";
    std::vector<Attack> attacks = {
        {"32 flooding loops of another user", {{"flood", "32", "10"}}, true, true, 0, false},
        {flood, {{"flood", "1100", "10"}}, false, true, 0, false},
        {flood + busy, {{"flood", "1100", "10"}}, false, false, 16, true},
    };
    for (const int processes : {1, 2}) {
        for (const std::string closing : {"reset", "close"}) {
            const std::string churn =
                (processes == 1 ? std::string("a connection-churning process")
                                : std::to_string(processes) + " connection-churning processes") +
                " of another user (" + (closing == "reset" ? "RST" : "FIN") + ")";
            const std::vector<std::vector<std::string>> churning(
                processes, std::vector<std::string>{"churn", "2000", "10", closing});
            attacks.push_back({churn, churning, false, false, 0, true});
            attacks.push_back({churn + busy, churning, false, false, 16, true});
        }
    }
    for (const Attack& attack : attacks) {
        CoreProcess core;
        if (!core.ready()) {
            std::fprintf(stderr, "the Core did not start\n");
            return 1;
        }
        const OwnerClient owner(core);
        Calls idle;
        for (int i = 0; i < 200; ++i) owner.call(idle);
        const pid_t pid = core.pid();
        const uint64_t idle_peak = kelvra::attacker::peak_memory(pid);
        std::vector<std::unique_ptr<Attacker>> running;
        std::vector<Attacker*> pointers;
        for (const auto& args : attack.attackers) {
            std::vector<std::string> full{args[0], std::to_string(core.port())};
            full.insert(full.end(), args.begin() + 1, args.end());
            running.push_back(std::make_unique<Attacker>(attacker_binary(), full));
            pointers.push_back(running.back().get());
        }
        std::optional<BusyLoops> machine_busy;
        if (attack.busy_loops > 0) machine_busy.emplace(attack.busy_loops);
        const Calls loaded = calls_during(owner, pointers);
        for (auto& a : running) a->finish();
        machine_busy.reset();
        if (attack.percentiles) {
            report_percentiles(attack.name, idle, loaded);
            continue;
        }
        report(attack.name, idle, loaded, idle_peak, kelvra::attacker::peak_memory(pid),
               attack.p50_goal, attack.memory_row);
    }
    return 0;
}
