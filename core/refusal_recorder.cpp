#include "core/refusal_recorder.h"

#include <system_error>
#include <utility>

#include "protocol/saturating.h"

namespace kelvra {

RefusalRecorder::~RefusalRecorder() {
    {
        MutexLock guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<RefusalRecorder::Due> RefusalRecorder::count(uint64_t now, std::string_view method,
                                                           std::string_view id) {
    MutexLock guard(mutex_);
    const uint64_t refusals = counter_.admit(now);
    if (refusals == 0) return std::nullopt;
    return Due{now, std::string(method), std::string(id), refusals};
}

void RefusalRecorder::defer_record(Due due, std::function<void()> write_deferred) {
    {
        MutexLock guard(mutex_);
        if (deferred_.size() < kMaxDeferredRefusalRecords) {
            deferred_.push_back(std::move(due));
        } else {
            // The newest record stands for itself and every refusal not
            // written since: merged, it stands for the new one's too.
            due.refusals = sat::add(due.refusals, deferred_.back().refusals);
            deferred_.back() = std::move(due);
        }
        if (!thread_.joinable() && !stopping_) {
            try {
                thread_ = std::thread(&RefusalRecorder::run, this, std::move(write_deferred));
            } catch (const std::system_error&) {
                // No thread now: the next refusal that finds the lock free,
                // or the clean stop, writes what waits.
            }
        }
    }
    wake_.notify_one();
}

std::deque<RefusalRecorder::Due> RefusalRecorder::take_deferred() {
    MutexLock guard(mutex_);
    return std::exchange(deferred_, {});
}

uint64_t RefusalRecorder::take_uncounted() {
    MutexLock guard(mutex_);
    return counter_.take_unwritten();
}

void RefusalRecorder::run(std::function<void()> write_deferred) {
    for (;;) {
        {
            MutexLock lock(mutex_);
            while (!stopping_ && deferred_.empty()) wake_.wait(mutex_);
            if (stopping_) return;
        }
        write_deferred();
    }
}

}  // namespace kelvra
