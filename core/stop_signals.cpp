#include "core/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "protocol/text.h"

namespace kelvra {
namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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

TextResult<void> start_stop_signal_thread(std::function<bool(int)> begin_stop) {
    try {
        std::thread([begin_stop = std::move(begin_stop)] {
            const sigset_t set = stop_signal_set();
            for (;;) {
                int signal = 0;
                if (::sigwait(&set, &signal) != 0) continue;
                if (!begin_stop(signal)) std::_Exit(128 + signal);
            }
        }).detach();
    } catch (const std::system_error& ex) {
        return text_error(std::string("cannot start the stop signal thread: ") + ex.what());
    }
    return {};
}

}  // namespace kelvra
