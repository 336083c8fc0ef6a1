#include "core/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/text.h"

namespace kelvra {
namespace {

// The stop signals this process takes: SIGINT, SIGTERM and SIGHUP, less
// those ignored when the process started. `nohup` ignores SIGHUP so a
// program outlives its terminal, and a shell starts a background job with
// SIGINT ignored. A blocked signal waits for sigwait whatever its
// disposition, so blocking an ignored one would override that choice.
// Decided once, by the first call, before any thread can change a
// disposition.
const sigset_t& taken_stop_signals() {
    static const sigset_t set = [] {
        sigset_t taken;
        sigemptyset(&taken);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
                continue;
            }
            sigaddset(&taken, signal);
        }
        return taken;
    }();
    return set;
}

bool takes_any(const sigset_t& set) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&set, signal) == 1) return true;
    }
    return false;
}

}  // namespace

TextResult<void> block_stop_signals() {
    const sigset_t& set = taken_stop_signals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        return text_error("cannot block the stop signals: " + system_error_text(error));
    }
    return {};
}

TextResult<void> start_stop_signal_thread(std::function<void(int)> begin_stop) {
    // With every stop signal ignored there is nothing to wait for.
    if (!takes_any(taken_stop_signals())) return {};
    try {
        std::thread([begin_stop = std::move(begin_stop)] {
            const sigset_t& set = taken_stop_signals();
            bool stopping = false;
            for (;;) {
                int signal = 0;
                if (::sigwait(&set, &signal) != 0) continue;
                // Counted by signals, not by how the stop began: after a
                // "core.shutdown" the first signal still waits for the stop.
                if (std::exchange(stopping, true)) std::_Exit(128 + signal);
                begin_stop(signal);
            }
        }).detach();
    } catch (const std::system_error& ex) {
        return text_error(std::string("cannot start the stop signal thread: ") + ex.what());
    }
    return {};
}

const char* stop_signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

}  // namespace kelvra
