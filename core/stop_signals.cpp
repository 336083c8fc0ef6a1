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

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

TextResult<void> block_stop_signals() {
    const sigset_t set = stop_signal_set();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        return text_error("cannot block the stop signals: " + system_error_text(error));
    }
    return {};
}

TextResult<void> start_stop_signal_thread(std::function<void(int)> begin_stop) {
    try {
        std::thread([begin_stop = std::move(begin_stop)] {
            const sigset_t set = stop_signal_set();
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
