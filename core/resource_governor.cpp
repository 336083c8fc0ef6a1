#include "core/resource_governor.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "checkpoint/checkpoint_manifest.h"
#include "checkpoint/checkpoint_root.h"
#include "protocol/mutex.h"
#include "protocol/saturating.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

constexpr std::size_t kOsReleaseLimit = 1u << 20;

// Small /proc and /etc files; bounded so a strange file cannot balloon memory.
std::optional<std::string> read_small_file(Env& env, const std::string& path,
                                           std::size_t limit = 8u << 20) {
    auto text = read_regular_file(env, path, limit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// "Key:   value" lines of /proc files; answers the value of `key`.
std::optional<std::string_view> field_value(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return std::nullopt;
    std::string_view rest = line.substr(key.size());
    rest = trim_blanks(rest);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    return trim_blanks(rest.substr(1));
}

std::optional<uint64_t> leading_number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

uint64_t page_size() {
    static const uint64_t size = [] {
        const long bytes = ::sysconf(_SC_PAGESIZE);
        return bytes > 0 ? static_cast<uint64_t>(bytes) : uint64_t{4096};
    }();
    return size;
}

std::string unquote_os_release(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::pair<uint64_t, uint64_t> parse_meminfo(std::string_view text) {
    uint64_t total = 0;
    uint64_t available = 0;
    for_each_line(text, [&](std::string_view line) {
        if (auto v = field_value(line, "MemTotal")) {
            total = sat::mul(leading_number(*v).value_or(0), 1024);
        } else if (auto w = field_value(line, "MemAvailable")) {
            available = sat::mul(leading_number(*w).value_or(0), 1024);
        }
    });
    return {total, available};
}

std::vector<std::string> parse_cpuinfo(std::string_view text) {
    std::vector<std::string> brands;
    for_each_line(text, [&](std::string_view line) {
        if (field_value(line, "processor")) {
            brands.emplace_back();
        } else if (auto v = field_value(line, "model name"); v && !brands.empty()) {
            brands.back() = std::string(*v);
        }
    });
    return brands;
}

std::optional<uint64_t> parse_statm_resident(std::string_view text, uint64_t page_bytes) {
    // "size resident shared text lib data dt", in pages.
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    auto pages = leading_number(text.substr(blank + 1));
    if (!pages) return std::nullopt;
    return sat::mul(*pages, page_bytes);
}

std::optional<std::string> parse_os_release(std::string_view text) {
    std::optional<std::string> pretty;
    std::optional<std::string> name;
    for_each_line(text, [&](std::string_view line) {
        line = trim_blanks(line);
        if (line.starts_with("PRETTY_NAME=")) {
            pretty = unquote_os_release(line.substr(12));
        } else if (line.starts_with("NAME=")) {
            name = unquote_os_release(line.substr(5));
        }
    });
    if (pretty && !pretty->empty()) return pretty;
    if (name && !name->empty()) return name;
    return std::nullopt;
}

std::vector<std::string> parse_mountinfo(std::string_view text) {
    std::vector<std::string> mounts;
    for_each_line(text, [&](std::string_view line) {
        // id parent major:minor root mount-point ...
        std::size_t pos = 0;
        std::string_view field;
        for (int i = 0; i < 5; ++i) {
            while (pos < line.size() && line[pos] == ' ') ++pos;
            const std::size_t start = pos;
            while (pos < line.size() && line[pos] != ' ') ++pos;
            field = line.substr(start, pos - start);
        }
        if (field.empty()) return;
        std::string decoded;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
                field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
                field[i + 3] >= '0' && field[i + 3] <= '7') {
                decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                             (field[i + 3] - '0'));
                i += 3;
            } else {
                decoded += field[i];
            }
        }
        mounts.push_back(std::move(decoded));
    });
    return mounts;
}

namespace {

// `mount_holds_path` with the path already split, so a listing of many
// mounts splits the path once.
bool mount_holds_parts(std::string_view mount, std::string_view path,
                       const std::vector<std::string_view>& path_parts) {
    if (mount.empty() || path.empty()) return false;
    if ((mount.front() == '/') != (path.front() == '/')) return false;
    std::size_t index = 0;
    std::size_t i = 0;
    while (i < mount.size()) {
        while (i < mount.size() && mount[i] == '/') ++i;
        const std::size_t start = i;
        while (i < mount.size() && mount[i] != '/') ++i;
        if (i == start) break;
        if (index >= path_parts.size() || path_parts[index] != mount.substr(start, i - start))
            return false;
        ++index;
    }
    return true;
}

}  // namespace

bool mount_holds_path(std::string_view mount, std::string_view path) {
    return mount_holds_parts(mount, path, path_components(path));
}

std::optional<std::size_t> select_volume(const std::vector<std::string>& mounts,
                                         std::string_view path) {
    const std::vector<std::string_view> path_parts = path_components(path);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        if (!mount_holds_parts(mounts[i], path, path_parts)) continue;
        // ">=": on equal length the later listing wins (a later mount shadows).
        if (!best || mounts[i].size() >= mounts[*best].size()) best = i;
    }
    return best;
}

const std::vector<std::string>& processor_brands(Env& env) {
    // Brand and count of the processors do not change while the Core runs;
    // /proc/cpuinfo is costly to produce, so it is read once.
    static const std::vector<std::string> brands = [&env] {
        auto text = read_small_file(env, "/proc/cpuinfo");
        return text ? parse_cpuinfo(*text) : std::vector<std::string>{};
    }();
    return brands;
}

namespace {

// The mount table as /proc/self/mountinfo lists it. Producing that file is
// costly (every mount point's path is resolved), so the parsed table is kept
// with the file open: the kernel marks an open mountinfo with POLLPRI as soon
// as anything is mounted or unmounted, and only then is it read again. The
// answer is as fresh as a new read.
class MountTable {
  public:
    std::shared_ptr<const std::vector<std::string>> paths(Env& env) LOCKS_EXCLUDED(mutex_) {
        MutexLock guard(mutex_);
        // A forked child inherits the descriptor, which still watches the
        // parent's table.
        const pid_t pid = ::getpid();
        if (fd_ >= 0 && pid == reader_ && !changed()) return paths_;
        if (fd_ >= 0) (void)env.close(std::exchange(fd_, -1));
        paths_ = std::make_shared<const std::vector<std::string>>();
        auto fd = env.open(kPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd) return paths_;
        std::string text;
        char buffer[65536];
        for (;;) {
            auto n = env.read(*fd, buffer, sizeof buffer);
            if (!n) {
                (void)env.close(*fd);
                return paths_;
            }
            if (*n == 0) break;
            text.append(buffer, *n);
            if (text.size() > kLimit) {
                (void)env.close(*fd);
                return paths_;
            }
        }
        paths_ = std::make_shared<const std::vector<std::string>>(parse_mountinfo(text));
        fd_ = *fd;  // kept open: it is what the kernel marks on a change
        reader_ = pid;
        return paths_;
    }

  private:
    static constexpr const char* kPath = "/proc/self/mountinfo";
    static constexpr std::size_t kLimit = 64u << 20;

    bool changed() const EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        pollfd waiter{fd_, POLLPRI, 0};
        const int ready = ::poll(&waiter, 1, 0);
        return ready != 0;  // an event, or an error: read again
    }

    Mutex mutex_;
    int fd_ GUARDED_BY(mutex_) = -1;
    pid_t reader_ GUARDED_BY(mutex_) = 0;
    std::shared_ptr<const std::vector<std::string>> paths_ GUARDED_BY(mutex_);
};

// A /proc file the kernel writes afresh at every read from its start, kept
// open and read with pread at offset 0, so each call costs one system call
// rather than an open, a stat, two reads and a close. Such a file hands its
// whole text to one read into a large enough buffer, so one pread is a
// complete reading. The kernel lets one reader at a time into an open file,
// so concurrent callers spread over a few descriptors rather than queue at
// one. A file that would fill the buffer, or a descriptor that cannot be
// opened, falls back to a plain read of the path.
class ProcFile {
  public:
    explicit ProcFile(const char* path) : path_(path) {}

    std::optional<std::string> read(Env& env) {
        // A free slot, else this thread's own once it is free.
        const std::size_t home = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
        std::optional<std::string> text;
        bool tried = false;
        for (std::size_t i = 0; i < kSlots && !tried; ++i) {
            Slot& candidate = slots_[(home + i) % kSlots];
            if (candidate.mutex.try_lock()) {
                MutexLock held(candidate.mutex, kAdoptLock);
                text = read_in(env, candidate);
                tried = true;
            }
        }
        if (!tried) {
            Slot& own = slots_[home];
            MutexLock held(own.mutex);
            text = read_in(env, own);
        }
        if (text) return text;
        return read_small_file(env, path_);
    }

  private:
    static constexpr std::size_t kSlots = 8;
    struct Slot {
        Mutex mutex;
        int fd GUARDED_BY(mutex) = -1;  // lives as long as the process
    };

    // One pread of the slot's descriptor, opened on first use; nothing when
    // the file would fill the buffer or cannot be opened.
    std::optional<std::string> read_in(Env& env, Slot& slot) EXCLUSIVE_LOCKS_REQUIRED(slot.mutex) {
        if (slot.fd < 0) {
            if (auto fd = env.open(path_, O_RDONLY | O_NOFOLLOW)) slot.fd = *fd;
        }
        if (slot.fd >= 0) {
            char buffer[16384];
            if (auto n = env.pread(slot.fd, buffer, sizeof buffer, 0); n && *n < sizeof buffer) {
                return std::string(buffer, *n);
            }
        }
        return std::nullopt;
    }

    const char* path_;
    std::array<Slot, kSlots> slots_;
};

// /etc/os-release, else /usr/lib/os-release. The /etc name is usually a
// link into /usr/lib and is followed, as readers of the file are told to.
std::optional<std::string> read_os_release(Env& env) {
    // Kept for the life of the process, like the descriptors they hold.
    static auto* etc = new KeptFile("/etc/os-release", kOsReleaseLimit);
    static auto* lib = new KeptFile("/usr/lib/os-release", kOsReleaseLimit);
    if (auto text = etc->read(env)) return text;
    return lib->read(env);
}

}  // namespace

KeptFile::Opened::~Opened() {
    (void)default_env().close(fd);
}

std::optional<std::string> KeptFile::read(Env& env) {
    auto named = env.stat(path_);
    if (!named || !S_ISREG(named->st_mode)) return std::nullopt;
    std::shared_ptr<const Opened> opened;
    {
        MutexLock guard(mutex_);
        opened = opened_;
    }
    if (!opened || opened->device != named->st_dev || opened->inode != named->st_ino) {
        auto fd = env.open(path_, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::nullopt;
        auto st = env.fstat(*fd);
        if (!st || !S_ISREG(st->st_mode)) {
            (void)env.close(*fd);
            return std::nullopt;
        }
        opened = std::make_shared<const Opened>(*fd, st->st_dev, st->st_ino);
        MutexLock guard(mutex_);
        opened_ = opened;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        // A short read of a regular file is its end.
        auto n = env.pread(opened->fd, buffer, sizeof buffer, text.size());
        if (!n) return std::nullopt;
        if (text.size() + *n > limit_) return std::nullopt;
        text.append(buffer, *n);
        if (*n < sizeof buffer) return text;
    }
}

std::shared_ptr<const std::vector<std::string>> mount_paths(Env& env) {
    static auto* table = new MountTable();  // lives as long as the process
    return table->paths(env);
}

SystemFigures read_system_figures(Env& env) {
    // Kept for the life of the process; never destroyed, so a late caller
    // cannot meet a closed descriptor.
    static auto* meminfo = new ProcFile("/proc/meminfo");
    static auto* statm = new ProcFile("/proc/self/statm");
    SystemFigures figures;
    if (auto text = meminfo->read(env)) {
        std::tie(figures.totalMemoryBytes, figures.availableMemoryBytes) = parse_meminfo(*text);
    }
    const std::vector<std::string>& brands = processor_brands(env);
    figures.logicalCores = brands.size();
    if (!brands.empty()) figures.cpuBrand = brands.front();
    if (auto text = statm->read(env)) {
        figures.ownWorkingSetBytes = parse_statm_resident(*text, page_size());
    }
    if (auto text = read_os_release(env)) figures.osLongName = parse_os_release(*text);
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') figures.hostName = host;
    figures.mountPaths = mount_paths(env);
    return figures;
}

uint64_t volume_available_bytes(Env& env, const std::string& mount_path) {
    return env.available_bytes(mount_path).value_or(0);
}

namespace {

// The bytes of committed checkpoint folders, each measured once and taken
// over by later walks for as long as the kernel reported no change in any
// folder of it.
//
// A committed checkpoint folder is never written again by the Core, but
// programs outside it can write there, so a size is trusted only while an
// inotify watch on each of its folders has stayed silent: adding, removing
// or renaming an entry, writing or truncating a file in it, or the folder
// itself going away is queued by the kernel before the call that made the
// change returns, so a walk that first reads the queue sees every change
// made before it began. Watches are set on each folder before it is
// listed, so a change made during a measurement marks it stale as well.
// What no watch reports (a write through a hard link in another folder, a
// write through a shared mapping) is not seen until the folder changes;
// the Core makes neither in its store, and verification still reads every
// blob. Without inotify (no instance or watch left) every folder is walked.
// The notices come from the kernel, not through the Env: they tell nothing
// about a file, only whether a folder is read again, through the Env.
class CheckpointTallies {
  public:
    // Reads the queued notices: every tally with a changed folder goes stale.
    void take_notices() EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        if (notify_fd_ < 0) return;
        alignas(struct inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(notify_fd_, buffer, sizeof buffer);
            if (got <= 0) {
                // EAGAIN: nothing more queued. Anything else leaves the
                // queue unread, so nothing can be trusted.
                if (got < 0 && errno != EAGAIN && errno != EINTR) forget_everything();
                if (got < 0 && errno == EINTR) continue;
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* notice = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + notice->len);
                if (notice->mask & IN_Q_OVERFLOW) {
                    forget_everything();
                    continue;
                }
                auto owner = owners_.find(notice->wd);
                if (owner == owners_.end()) continue;
                const auto [store, name] = owner->second;
                if (notice->mask & IN_IGNORED) owners_.erase(owner);
                if (name.empty()) {
                    forget_listing(store);
                } else {
                    forget(store, name);
                }
            }
        }
    }

    // Starts a walk of `store`; the tallies it uses are marked with it.
    void begin_walk() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { ++walk_; }

    // The bytes of checkpoint `name` in `store`, when known and unchanged;
    // marks the tally as seen by this walk.
    std::optional<uint64_t> known(const std::string& store, const std::string& name)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        auto in_store = stores_.find(store);
        if (in_store == stores_.end()) return std::nullopt;
        auto found = in_store->second.find(name);
        if (found == in_store->second.end()) return std::nullopt;
        found->second.walk = walk_;
        return found->second.bytes;
    }

    // A watch on the opened folder `folder_fd` for checkpoint `name`;
    // false when none could be set.
    bool watch(const std::string& store, const std::string& name, int folder_fd,
               std::vector<int>& watches) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        if (notify_fd_ == kNotTried) {
            notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notify_fd_ < 0) notify_fd_ = kUnavailable;
        }
        if (notify_fd_ < 0) return false;
        // The descriptor's own name in /proc: the watch lands on the very
        // folder that was opened, whatever its path names now.
        const std::string opened = "/proc/self/fd/" + std::to_string(folder_fd);
        const int wd = ::inotify_add_watch(notify_fd_, opened.c_str(), kChanges | IN_ONLYDIR);
        if (wd < 0) return false;
        // The kernel answers the same watch for a folder watched already:
        // one reached a second way (a bind mount) is measured, not kept.
        if (auto held = owners_.find(wd);
            held != owners_.end() && (held->second.store != store || held->second.name != name)) {
            return false;
        }
        owners_[wd] = {store, name};
        watches.push_back(wd);
        return true;
    }

    void record(const std::string& store, const std::string& name, uint64_t bytes,
                std::vector<int> watches) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        stores_[store][name] = Tally{bytes, std::move(watches), walk_};
    }

    void release(std::vector<int>& watches) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        for (const int wd : watches) {
            owners_.erase(wd);
            (void)::inotify_rm_watch(notify_fd_, wd);
        }
        watches.clear();
    }

    void forget(const std::string& store, const std::string& name)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        auto in_store = stores_.find(store);
        if (in_store == stores_.end()) return;
        auto found = in_store->second.find(name);
        if (found == in_store->second.end()) return;
        release(found->second.watches);
        in_store->second.erase(found);
    }

    // Drops the tallies of `store` whose folders this walk did not see.
    void keep_seen(const std::string& store) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        auto in_store = stores_.find(store);
        if (in_store == stores_.end()) return;
        for (auto it = in_store->second.begin(); it != in_store->second.end();) {
            if (it->second.walk == walk_) {
                ++it;
                continue;
            }
            release(it->second.watches);
            it = in_store->second.erase(it);
        }
        if (in_store->second.empty()) stores_.erase(in_store);
    }

    // The store's own listing as the last walk read it, while no entry of
    // it was added, removed or renamed since.
    const std::vector<DirEntry>* listing(const std::string& store) const
        EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        auto found = listings_.find(store);
        return found == listings_.end() ? nullptr : &found->second.entries;
    }

    // Keeps a listing of the store read after `watches` were set on it.
    void record_listing(const std::string& store, std::vector<DirEntry> entries,
                        std::vector<int> watches) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        forget_listing(store);
        listings_[store] = Listing{std::move(entries), std::move(watches)};
    }

    void forget_listing(const std::string& store) EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        auto found = listings_.find(store);
        if (found == listings_.end()) return;
        release(found->second.watches);
        listings_.erase(found);
    }

    // What is known of `store` holds only for the folder it was learnt
    // from: a store folder found at the same path but with another identity
    // (a folder moved or copied in above it) is measured afresh.
    void check_identity(const std::string& store, const struct stat& info)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        const std::pair<dev_t, ino_t> identity{info.st_dev, info.st_ino};
        auto [found, added] = identities_.try_emplace(store, identity);
        if (added || found->second == identity) return;
        found->second = identity;
        forget_listing(store);
        auto in_store = stores_.find(store);
        if (in_store == stores_.end()) return;
        for (auto& [name, tally] : in_store->second) release(tally.watches);
        stores_.erase(in_store);
    }

    Mutex& mutex() LOCK_RETURNED(mutex_) { return mutex_; }

  private:
    static constexpr int kNotTried = -2;
    static constexpr int kUnavailable = -1;
    static constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

    struct Tally {
        uint64_t bytes = 0;
        std::vector<int> watches;  // one per folder of the checkpoint
        uint64_t walk = 0;         // the last walk that saw it
    };
    struct Listing {
        std::vector<DirEntry> entries;
        std::vector<int> watches;
    };
    struct Owner {
        std::string store;
        std::string name;  // empty for the store's own listing
    };

    void forget_everything() EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        for (auto& [store, tallies] : stores_) {
            for (auto& [name, tally] : tallies) release(tally.watches);
        }
        stores_.clear();
        for (auto& [store, listing] : listings_) release(listing.watches);
        listings_.clear();
        owners_.clear();
    }

    Mutex mutex_;
    int notify_fd_ GUARDED_BY(mutex_) = kNotTried;  // lives as long as the process
    uint64_t walk_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<int, Owner> owners_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::unordered_map<std::string, Tally>> stores_
        GUARDED_BY(mutex_);
    std::unordered_map<std::string, Listing> listings_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::pair<dev_t, ino_t>> identities_ GUARDED_BY(mutex_);
};

CheckpointTallies& checkpoint_tallies() {
    static auto* tallies = new CheckpointTallies();  // lives as long as the process
    return *tallies;
}

// What the walk does with a folder entry; `current` is the folder that
// holds `name`, opened as `folder_fd`.
struct WalkHooks {
    // Called with each opened folder before its listing is read or a kept
    // one is asked for; false leaves the walk incomplete.
    std::function<bool(const std::string& current, int folder_fd)> opened;
    // May answer a listing of the folder `current` kept from before, which
    // is then not read again; `listed` sees each listing that was read.
    std::function<const std::vector<DirEntry>*(const std::string& current)> kept_listing;
    std::function<void(const std::string& current, const std::vector<DirEntry>& entries)> listed;
    // May answer the size of a sub-folder itself; it is then not walked.
    std::function<std::optional<uint64_t>(int folder_fd, const std::string& current,
                                          const std::string& name)>
        folder_bytes;
};

// The total length of the regular files below `path`, not following links
// (`path` itself only when `follow_root` says so); `complete` turns false
// when anything could not be read or opened.
uint64_t tree_bytes(Env& env, const std::string& path, const WalkHooks& hooks, bool& complete,
                    bool follow_root = false) {
    if (path.empty() || path.find('\0') != std::string::npos) return 0;
    uint64_t total = 0;
    // An explicit stack of folders: a deep tree must not exhaust the
    // connection thread's stack, nor the descriptors (each folder is closed
    // before the next is opened).
    std::vector<std::string> pending{path};
    bool at_root = true;
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        const bool root = std::exchange(at_root, false);
        // O_NOFOLLOW: a link in the folder's place is never walked.
        auto fd =
            env.open(current, O_RDONLY | O_DIRECTORY | (root && follow_root ? 0 : O_NOFOLLOW));
        if (!fd) {
            // Only the walk's own root can be a file; its length counts.
            if (fd.error() == ENOTDIR && root) {
                if (auto info = env.lstat(current); info && S_ISREG(info->st_mode)) {
                    total = sat::add(total, static_cast<uint64_t>(info->st_size));
                }
            }
            complete = false;
            continue;
        }
        FdCloser closer{env, *fd};
        // Before a kept listing is asked for: what was opened decides whether
        // a listing kept from before still belongs to it.
        if (hooks.opened && !hooks.opened(current, *fd)) complete = false;
        const std::vector<DirEntry>* kept =
            hooks.kept_listing ? hooks.kept_listing(current) : nullptr;
        SysResult<std::vector<DirEntry>> read = std::vector<DirEntry>{};
        if (kept == nullptr) {
            read = env.read_directory_entries(*fd);
            if (!read) {
                complete = false;
                continue;
            }
            if (hooks.listed) hooks.listed(current, *read);
        }
        const std::vector<DirEntry>& entries = kept != nullptr ? *kept : *read;
        auto enter = [&](const std::string& name) {
            if (hooks.folder_bytes) {
                if (auto bytes = hooks.folder_bytes(*fd, current, name)) {
                    total = sat::add(total, *bytes);
                    return;
                }
            }
            pending.push_back(current + "/" + name);
        };
        for (const DirEntry& entry : entries) {
            if (entry.type == DT_DIR) {
                enter(entry.name);
                continue;
            }
            if (entry.type == DT_LNK) continue;
            auto info = env.lstat_at(*fd, entry.name);
            if (!info) {
                complete = false;
                continue;
            }
            if (S_ISLNK(info->st_mode)) continue;
            if (S_ISDIR(info->st_mode)) {
                enter(entry.name);
                continue;
            }
            total = sat::add(total, static_cast<uint64_t>(info->st_size));
        }
    }
    return total;
}

// Measures the committed checkpoint folder `name` of `store`; keeps the
// figure when every folder in it is watched and was read in full.
uint64_t checkpoint_folder_bytes(Env& env, CheckpointTallies& tallies, const std::string& store,
                                 const std::string& name)
    EXCLUSIVE_LOCKS_REQUIRED(tallies.mutex()) {
    std::vector<int> watches;
    bool watched = true;
    bool complete = true;
    WalkHooks hooks;
    hooks.opened = [&](const std::string&, int folder_fd)
                       EXCLUSIVE_LOCKS_REQUIRED(tallies.mutex()) {
                           watched = watched && tallies.watch(store, name, folder_fd, watches);
                           return true;
                       };
    const uint64_t bytes = tree_bytes(env, store + "/" + name, hooks, complete);
    if (watched && complete) {
        tallies.record(store, name, bytes, std::move(watches));
    } else {
        tallies.release(watches);
    }
    return bytes;
}

}  // namespace

ManagedMeasurement measure_managed_storage(const std::string& path, Env& env) {
    ManagedMeasurement measured;
    if (path.empty() || path.find('\0') != std::string::npos) return measured;
    const std::string store = path + "/" + std::string(kCheckpointStoreFolderName);
    CheckpointTallies& tallies = checkpoint_tallies();
    MutexLock guard(tallies.mutex());
    tallies.take_notices();
    tallies.begin_walk();
    WalkHooks hooks;
    hooks.folder_bytes = [&](int, const std::string& current, const std::string& name)
                             EXCLUSIVE_LOCKS_REQUIRED(tallies.mutex()) -> std::optional<uint64_t> {
        // Only the store's own entries named as committed checkpoints; a
        // staging folder (".new") is walked like any other.
        if (current != store) return std::nullopt;
        if (auto bytes = tallies.known(store, name)) return bytes;
        if (!validate_checkpoint_id(name)) return std::nullopt;
        return checkpoint_folder_bytes(env, tallies, store, name);
    };
    // The store's listing is kept while a watch on the store reports no
    // change: the listing of a folder of hundreds of entries costs more
    // than everything else of a call.
    hooks.kept_listing = [&](const std::string& current) EXCLUSIVE_LOCKS_REQUIRED(
                             tallies.mutex()) -> const std::vector<DirEntry>* {
        return current == store ? tallies.listing(store) : nullptr;
    };
    std::vector<int> store_watches;
    bool store_watched = false;
    hooks.opened = [&](const std::string& current,
                       int folder_fd) EXCLUSIVE_LOCKS_REQUIRED(tallies.mutex()) {
        if (current != store) return true;
        auto info = env.fstat(folder_fd);
        if (!info) {
            tallies.forget_listing(store);
            return false;
        }
        // At every call, a kept listing or not: a store folder replaced
        // above it (the managed or the data folder moved, a link re-pointed)
        // is reached through the same path, and no watch on the old one
        // reports that.
        tallies.check_identity(store, *info);
        // The folder itself, wherever a link or a mount put it: its free
        // space is the one writes into the store use.
        if (auto real = env.readlinkat(AT_FDCWD, "/proc/self/fd/" + std::to_string(folder_fd));
            real && real->starts_with('/')) {
            measured.storeLocation = std::move(*real);
        }
        // Set before the listing is read, so a change made after the read
        // began is reported.
        if (tallies.listing(store) == nullptr) {
            store_watched = tallies.watch(store, "", folder_fd, store_watches);
        }
        return true;
    };
    hooks.listed = [&](const std::string& current, const std::vector<DirEntry>& entries)
                       EXCLUSIVE_LOCKS_REQUIRED(tallies.mutex()) {
                           if (current != store || !store_watched) return;
                           tallies.record_listing(store, entries, std::move(store_watches));
                           store_watched = false;
                       };
    bool complete = true;
    measured.bytes = tree_bytes(env, path, hooks, complete);
    // The walk above passes over a link; a store kept on another disk
    // through one is measured where it is, unless it leads back into the
    // managed folder, which the walk has counted already.
    if (auto entry = env.lstat(store); entry && S_ISLNK(entry->st_mode)) {
        auto target = env.canonical_path(store);
        auto folder = env.canonical_path(path);
        if (target && folder && !mount_holds_path(*folder, *target)) {
            measured.bytes =
                sat::add(measured.bytes, tree_bytes(env, store, hooks, complete, true));
        }
    }
    tallies.release(store_watches);  // a watch whose listing was not read
    tallies.keep_seen(store);
    return measured;
}

uint64_t managed_storage_bytes(const std::string& path, Env& env) {
    return measure_managed_storage(path, env).bytes;
}

namespace {

// An absolute path already in the normal form: no empty, "." or ".."
// component and no trailing separator (the root "/" itself is normal).
bool is_normal_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::string absolute_managed_root(Env& env, const std::string& managed_root) {
    if (managed_root.empty()) return {};
    // The usual case, answered without the path library.
    if (is_normal_absolute(managed_root)) return managed_root;
    std::filesystem::path absolute(managed_root);
    if (!absolute.is_absolute()) {
        auto current = env.current_dir();
        if (!current) return managed_root;
        absolute = std::filesystem::path(*current) / absolute;
    }
    std::string text = absolute.lexically_normal().string();
    // A trailing separator would make lstat follow a final symbolic link.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string memory_pressure(uint64_t available_mib, const CoreConfig& config) {
    if (available_mib < config.safetyReserveMiB) return "HIGH";
    if (available_mib < sat::add(config.safetyReserveMiB, config.baseRamMiB)) return "ELEVATED";
    return "NORMAL";
}

std::string disk_state(uint64_t managed_bytes, uint64_t cap_bytes, uint64_t free_bytes) {
    if (cap_bytes < managed_bytes) return "CAP_EXCEEDED";
    if (free_bytes < kOneGiB) return "LOW_FREE_SPACE";
    return "OK";
}

std::pair<HardwareSnapshot, ResourceSnapshot> evaluate_resources_from(
    const CoreConfig& config, const SystemFigures& figures, uint64_t managed_bytes,
    const std::string& absolute_root,
    const std::function<uint64_t(const std::string&)>& free_bytes_of) {
    HardwareSnapshot hardware;
    hardware.totalMemoryMiB = figures.totalMemoryBytes >> 20;
    hardware.availableMemoryMiB = figures.availableMemoryBytes >> 20;
    hardware.logicalCores = figures.logicalCores;
    hardware.cpuBrand = figures.cpuBrand.empty() ? std::string("Unknown CPU") : figures.cpuBrand;
    hardware.osName = figures.osLongName.value_or("Linux");
    hardware.hostName = figures.hostName.value_or("Unknown host");

    ResourceSnapshot resources;
    resources.coreWorkingSetMiB = figures.ownWorkingSetBytes.value_or(0) >> 20;
    resources.managedBytes = managed_bytes;
    resources.managedCapBytes = sat::mul(config.managedDiskCapGiB, uint64_t{1} << 30);
    if (figures.mountPaths) {
        const std::vector<std::string>& mounts = *figures.mountPaths;
        if (auto index = select_volume(mounts, absolute_root)) {
            resources.managedFreeBytes = free_bytes_of(mounts[*index]);
        }
    }
    resources.memoryPressure = memory_pressure(hardware.availableMemoryMiB, config);
    resources.diskState =
        disk_state(resources.managedBytes, resources.managedCapBytes, resources.managedFreeBytes);
    return {hardware, resources};
}

std::pair<HardwareSnapshot, ResourceSnapshot> evaluate_resources(const CoreConfig& config,
                                                                 const std::string& checkpoint_root,
                                                                 Env& env) {
    const SystemFigures figures = read_system_figures(env);
    // No store names no managed folder (and never the current one).
    const std::string root = checkpoint_root.empty()
                                 ? std::string()
                                 : absolute_managed_root(env, parent_dir(checkpoint_root));
    const ManagedMeasurement managed = measure_managed_storage(root, env);
    return evaluate_resources_from(
        config, figures, managed.bytes, managed.storeLocation.value_or(root),
        [&env](const std::string& mount) { return volume_available_bytes(env, mount); });
}

ProfileAdmission admit_profile(const CoreConfig& config, uint64_t available_mib,
                               const std::optional<std::string>& requested, bool workload_active) {
    ProfileAdmission admission;
    admission.safetyReserveMiB = config.safetyReserveMiB;
    if (!workload_active) {
        admission.requestedProfile = requested.value_or("auto");
        admission.selectedProfile = "IDLE";
        admission.admitted = true;
        admission.estimatedRamMiB = config.idleRamMiB;
        admission.reason = "No active model workload; Core remains inside the idle budget.";
        return admission;
    }
    admission.requestedProfile = requested.value_or(config.preferredProfile);
    const uint64_t a = available_mib;
    const uint64_t b = config.baseRamMiB;
    const uint64_t x = config.boostRamMiB;
    const uint64_t r = config.safetyReserveMiB;
    const uint64_t m = config.boostMinAvailableMiB;
    const bool base_unsafe = a < sat::add(b, r);
    const bool boost_safe = config.autoBoost && a >= std::max(sat::add(x, r), m);

    auto decide = [&](const char* selected, bool admitted, uint64_t ram, const char* reason) {
        admission.selectedProfile = selected;
        admission.admitted = admitted;
        admission.estimatedRamMiB = ram;
        admission.reason = reason;
    };
    const std::string& wanted = admission.requestedProfile;
    if (wanted == "base") {
        if (!base_unsafe) {
            decide("BASE", true, b, "Base admitted with the configured OS safety reserve.");
        } else {
            decide("PAUSED", false, b,
                   "Base denied: current free memory would violate the safety reserve.");
        }
    } else if (wanted == "boost") {
        if (boost_safe) {
            decide("BOOST", true, x,
                   "Boost admitted from measured free memory and automatic-Boost policy.");
        } else if (!base_unsafe) {
            decide("BASE", true, b,
                   "Boost is unsafe now; Resource Governor downgraded the task to Base.");
        } else {
            decide("PAUSED", false, x,
                   "Neither Boost nor Base can preserve the configured safety reserve.");
        }
    } else if (boost_safe) {
        decide("BOOST", true, x,
               "Auto selected Boost because safe measured headroom is available.");
    } else if (!base_unsafe) {
        decide("BASE", true, b, "Auto selected Base; Boost headroom is not currently safe.");
    } else {
        decide("PAUSED", false, b,
               "Active inference is paused until the PC regains safe memory headroom.");
    }
    return admission;
}

DiskAdmission admit_disk(const ResourceSnapshot& resources, uint64_t projected_bytes) {
    DiskAdmission admission;
    admission.currentBytes = resources.managedBytes;
    admission.capBytes = resources.managedCapBytes;
    admission.freeBytes = resources.managedFreeBytes;
    admission.projectedBytes = projected_bytes;
    const bool cap_violated =
        resources.managedCapBytes < sat::add(resources.managedBytes, projected_bytes);
    const bool reserve_violated = resources.managedFreeBytes < sat::add(projected_bytes, kOneGiB);
    admission.admitted = !cap_violated && !reserve_violated;
    admission.reason = cap_violated       ? "MANAGED_CAP"
                       : reserve_violated ? "FREE_SPACE_RESERVE"
                                          : "OK";
    return admission;
}

std::string hardware_text(const HardwareSnapshot& hardware) {
    std::string out;
    JsonObjectText(out)
        .number("availableMemoryMiB", hardware.availableMemoryMiB)
        .string("cpuBrand", hardware.cpuBrand)
        .string("hostName", hardware.hostName)
        .number("logicalCores", hardware.logicalCores)
        .string("osName", hardware.osName)
        .number("totalMemoryMiB", hardware.totalMemoryMiB)
        .close();
    return out;
}

std::string resources_text(const ResourceSnapshot& resources) {
    std::string out;
    JsonObjectText(out)
        .number("coreWorkingSetMiB", resources.coreWorkingSetMiB)
        .string("diskState", resources.diskState)
        .number("managedBytes", resources.managedBytes)
        .number("managedCapBytes", resources.managedCapBytes)
        .number("managedFreeBytes", resources.managedFreeBytes)
        .string("memoryPressure", resources.memoryPressure)
        .close();
    return out;
}

nlohmann::json profile_admission_to_value(const ProfileAdmission& admission) {
    return nlohmann::json{{"admitted", admission.admitted},
                          {"estimatedRamMiB", admission.estimatedRamMiB},
                          {"reason", admission.reason},
                          {"requestedProfile", admission.requestedProfile},
                          {"safetyReserveMiB", admission.safetyReserveMiB},
                          {"selectedProfile", admission.selectedProfile}};
}

nlohmann::json disk_admission_to_value(const DiskAdmission& admission) {
    return nlohmann::json{{"admitted", admission.admitted},
                          {"capBytes", admission.capBytes},
                          {"currentBytes", admission.currentBytes},
                          {"freeBytes", admission.freeBytes},
                          {"projectedBytes", admission.projectedBytes},
                          {"reason", admission.reason}};
}

}  // namespace kelvra
