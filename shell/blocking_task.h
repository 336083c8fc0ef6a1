#pragma once
// Runs one blocking step on a thread of its own and waits for it, so the
// step cannot hold up the thread that awaits it beyond its own run. A step
// that ends abnormally (an escaping exception) is answered as
// "{prefix}{what}", the failure text of that blocking task.

#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "protocol/core_error.h"

namespace kelvra::shell {

template <class T, class Work>
[[nodiscard]] TextResult<T> run_blocking(const std::string& failure_prefix, Work&& work) {
    std::packaged_task<TextResult<T>()> task(std::forward<Work>(work));
    auto outcome = task.get_future();
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::exception& error) {
        return text_error(failure_prefix + error.what());
    }
    try {
        return outcome.get();
    } catch (const std::exception& error) {
        return text_error(failure_prefix + error.what());
    } catch (...) {
        return text_error(failure_prefix + "unknown failure");
    }
}

}  // namespace kelvra::shell
