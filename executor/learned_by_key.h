#pragma once
// What was learned lately, kept by key (a workspace root, say) while it
// still holds: a few dozen entries, the oldest dropped first. Reads run at
// once from several threads: each takes a copy, and two that learn the same
// key at once keep the later answer.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/mutex.h"
#include "protocol/thread_annotations.h"

namespace kelvra {

template <class T>
class LearnedByKey {
  public:
    std::optional<T> find(const std::string& key) {
        MutexLock lock(mutex_);
        for (const auto& [name, learned] : entries_) {
            if (name == key) return learned;
        }
        return std::nullopt;
    }
    void keep(const std::string& key, T learned) {
        MutexLock lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
        entries_.emplace_back(key, std::move(learned));
    }
    void forget(const std::string& key) {
        MutexLock lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    }

  private:
    static constexpr std::size_t kCapacity = 64;
    Mutex mutex_;
    std::vector<std::pair<std::string, T>> entries_ GUARDED_BY(mutex_);
};

}  // namespace kelvra
