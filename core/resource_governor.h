#pragma once
// The resource governor: measures memory, processors and the managed storage
// afresh at every call and decides which model profile a workload may use and
// whether a planned write fits the managed storage. It keeps no state but
// the sizes of committed checkpoint folders, each used only while the
// kernel reports no change in it (see `managed_storage_bytes`).
//
// On Linux the figures come from /proc/meminfo (MemTotal, MemAvailable),
// /proc/cpuinfo (read once: processors do not change while the Core runs),
// the resident pages of /proc/self/statm (the working set, the same figure as
// VmRSS), /proc/self/mountinfo with statvfs (free space), /etc/os-release and
// gethostname. Every file read goes through the Env seam. The kernel writes
// meminfo and statm afresh at each read, so their descriptors are kept open
// and read again from the start; nothing read is kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/env.h"
#include "protocol/mutex.h"

namespace kelvra {

inline constexpr uint64_t kOneGiB = 1073741824;

struct HardwareSnapshot {
    std::string osName;
    std::string hostName;
    std::string cpuBrand;
    uint64_t logicalCores = 0;
    uint64_t totalMemoryMiB = 0;
    uint64_t availableMemoryMiB = 0;
};

struct ResourceSnapshot {
    uint64_t coreWorkingSetMiB = 0;
    uint64_t managedBytes = 0;
    uint64_t managedCapBytes = 0;
    uint64_t managedFreeBytes = 0;
    std::string diskState;
    std::string memoryPressure;
};

struct ProfileAdmission {
    std::string requestedProfile;
    std::string selectedProfile;
    bool admitted = false;
    std::string reason;
    uint64_t estimatedRamMiB = 0;
    uint64_t safetyReserveMiB = 0;
};

struct DiskAdmission {
    bool admitted = false;
    uint64_t capBytes = 0;
    uint64_t currentBytes = 0;
    uint64_t freeBytes = 0;
    uint64_t projectedBytes = 0;
    std::string reason;  // "MANAGED_CAP", "FREE_SPACE_RESERVE" or "OK"
};

// Everything the system-information reader reports; a reading that failed
// is empty or absent and falls back in `evaluate_resources_from`.
struct SystemFigures {
    uint64_t totalMemoryBytes = 0;
    uint64_t availableMemoryBytes = 0;
    uint64_t logicalCores = 0;
    std::string cpuBrand;  // the first processor's; empty when it has none
    std::optional<uint64_t> ownWorkingSetBytes;
    std::optional<std::string> osLongName;
    std::optional<std::string> hostName;
    // In listing order; shared with the kept mount table, never changed.
    std::shared_ptr<const std::vector<std::string>> mountPaths;
};

// ---- Linux readers (pure parsers of the files' text) -----------------------

// MemTotal and MemAvailable in bytes (kB × 1024, saturating); 0 when missing.
std::pair<uint64_t, uint64_t> parse_meminfo(std::string_view text);
// One brand per "processor" entry: its "model name", or "" when it has none.
std::vector<std::string> parse_cpuinfo(std::string_view text);
// The resident pages of /proc/<pid>/statm times `page_bytes`.
std::optional<uint64_t> parse_statm_resident(std::string_view text, uint64_t page_bytes);
// PRETTY_NAME, else NAME, unquoted; absent when neither is there.
std::optional<std::string> parse_os_release(std::string_view text);
// The mount points of /proc/self/mountinfo in listing order, with the octal
// escapes (\040 blank, \011 tab, \012 line feed, \134 backslash) decoded.
std::vector<std::string> parse_mountinfo(std::string_view text);

// Whether `mount` is a leading part of `path`, compared component by
// component ("/a/b" holds "/a/b/c" but not "/a/bc"; "/" holds every
// absolute path).
bool mount_holds_path(std::string_view mount, std::string_view path);
// The index of the volume that holds `path`: the longest mount path text, the
// later one on equal length; absent when none holds it.
std::optional<std::size_t> select_volume(const std::vector<std::string>& mounts,
                                         std::string_view path);

// A regular file read afresh at every call through a kept descriptor. A stat
// of the name (following links) tells whether it still names the kept file;
// a replaced file or a re-pointed link is opened anew. The text is read from
// the file itself each time, so an edit in place shows as well: the reading
// is as fresh as an open, at two system calls instead of five. Absent when
// the name is not a regular file, cannot be read or holds over `limit` bytes.
class KeptFile {
  public:
    KeptFile(std::string path, std::size_t limit) : path_(std::move(path)), limit_(limit) {}
    std::optional<std::string> read(Env& env) LOCKS_EXCLUDED(mutex_);

  private:
    // Closed through the real system, not the Env that opened it: a kept
    // file can outlive the Env of the call that opened it.
    struct Opened {
        Opened(int descriptor, dev_t dev, ino_t ino) : fd(descriptor), device(dev), inode(ino) {}
        ~Opened();
        Opened(const Opened&) = delete;
        Opened& operator=(const Opened&) = delete;
        int fd;
        dev_t device;
        ino_t inode;
    };

    const std::string path_;
    const std::size_t limit_;
    Mutex mutex_;
    std::shared_ptr<const Opened> opened_ GUARDED_BY(mutex_);
};

// The brands of the logical processors, read once per process.
const std::vector<std::string>& processor_brands(Env& env);
// The mount points of this process's mount table, in listing order (read
// again only after the kernel reported a change).
std::shared_ptr<const std::vector<std::string>> mount_paths(Env& env);
// Reads the figures of this machine; `managed_root` picks nothing here, the
// volume list is complete.
SystemFigures read_system_figures(Env& env);
// Free space of the volume mounted at `mount_path` (statvfs), 0 on failure.
uint64_t volume_available_bytes(Env& env, const std::string& mount_path);

// ---- the governor ----------------------------------------------------------

// The total length of the regular files below `path`, not following links;
// what cannot be read counts 0. Saturates. Every folder is listed at each
// call, except the committed checkpoint folders of the store `checkpoints`
// below `path`: one measured before, in whose folders inotify has reported
// no change since, counts what that measurement found, so a call costs in
// proportion to the checkpoints, not to the files they hold.
uint64_t managed_storage_bytes(const std::string& path, Env& env);

struct ManagedMeasurement {
    uint64_t bytes = 0;
    // Where the checkpoint store `checkpoints` of the managed folder really
    // is (a link or a mount may put it on another disk); absent when it
    // could not be opened.
    std::optional<std::string> storeLocation;
};

// `managed_storage_bytes` of `path`, where a checkpoint store that is a link
// counts the folder it leads to (once, when that lies outside `path`).
ManagedMeasurement measure_managed_storage(const std::string& path, Env& env);

// The two snapshots from given figures (the pure part of the evaluation);
// `absolute_root` is the absolute path whose volume's free space counts,
// and `free_bytes_of` answers the free space of the selected mount path.
std::pair<HardwareSnapshot, ResourceSnapshot> evaluate_resources_from(
    const CoreConfig& config, const SystemFigures& figures, uint64_t managed_bytes,
    const std::string& absolute_root,
    const std::function<uint64_t(const std::string&)>& free_bytes_of);

// Reads only the file system and /proc, never the service state: callers run
// it without the service-state lock, on a copy of the configuration.
// `checkpoint_root` is the store as the start prepared it; the managed
// storage measured is the folder that holds it, whatever `managedRoot` says
// (an empty one names the data folder's default), and the free space is
// that of the volume the store really is on.
std::pair<HardwareSnapshot, ResourceSnapshot> evaluate_resources(const CoreConfig& config,
                                                                 const std::string& checkpoint_root,
                                                                 Env& env);

// The profile decision; `requested` absent means none was given.
ProfileAdmission admit_profile(const CoreConfig& config, uint64_t available_mib,
                               const std::optional<std::string>& requested, bool workload_active);

std::string memory_pressure(uint64_t available_mib, const CoreConfig& config);
std::string disk_state(uint64_t managed_bytes, uint64_t cap_bytes, uint64_t free_bytes);
// `managedRoot` as an absolute path (a relative root is taken against the
// current folder, as file access does).
std::string absolute_managed_root(Env& env, const std::string& managed_root);

// The disk rule with saturating sums.
DiskAdmission admit_disk(const ResourceSnapshot& resources, uint64_t projected_bytes);

// Wire forms (keys in ascending byte order). The two snapshots go into every
// status answer and are written as compact text directly.
std::string hardware_text(const HardwareSnapshot& hardware);
std::string resources_text(const ResourceSnapshot& resources);
nlohmann::json profile_admission_to_value(const ProfileAdmission& admission);
nlohmann::json disk_admission_to_value(const DiskAdmission& admission);

}  // namespace kelvra
