#include "executor/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "executor/context_text.h"
#include "guard/grant_validation.h"
#include "protocol/saturating.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {

namespace {

std::string join_child(const std::string& parent, std::string_view name) {
    std::string out = parent;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace

std::expected<BoundedFile, FileReadFailure> read_regular_beneath(Env& env, const std::string& root,
                                                                 const std::string& target,
                                                                 std::uint64_t limit) {
    // Type and size come from a descriptor that opens nothing for reading
    // (O_PATH): a socket, a device, a FIFO or a folder the Core may not read
    // is told apart before anything is opened, and opening a device could
    // already act on it.
    auto found = open_beneath(env, root, target, O_PATH);
    if (!found) {
        if (found.error() == ELOOP) {
            return std::unexpected(FileReadFailure{ReadError::kNotRegular, 0});
        }
        return std::unexpected(FileReadFailure{ReadError::kSystem, found.error()});
    }
    FdCloser closer{env, *found};  // read-only: nothing to lose
    auto st = env.fstat(*found);
    if (!st) return std::unexpected(FileReadFailure{ReadError::kSystem, st.error()});
    if (!S_ISREG(st->st_mode)) return std::unexpected(FileReadFailure{ReadError::kNotRegular, 0});
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
    if (size > limit) return std::unexpected(FileReadFailure{ReadError::kTooLarge, 0});
    // The descriptor's own name in /proc opens the very file that was
    // examined, whatever its path names now; still not blocking, and not
    // taking a terminal as the Core's controlling one. The read closes it.
    auto reading =
        env.open("/proc/self/fd/" + std::to_string(*found), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    auto content = read_regular_opened(env, reading, limit);
    if (!content) return std::unexpected(content.error());
    return BoundedFile{size, std::move(*content)};
}

KindedResult<ContextFileContent, ContextFileErrorKind> read_context_file(
    Env& env, const ResolvedContextPath& path) {
    auto file =
        read_regular_beneath(env, path.canonicalRoot, path.canonicalTarget, kContextFileReadLimit);
    if (!file) {
        switch (file.error().kind) {
            case ReadError::kNotRegular:
                return kinded_error(ContextFileErrorKind::kNotFile,
                                    "requested path is not a regular file");
            case ReadError::kTooLarge:
                return kinded_error(
                    ContextFileErrorKind::kTooLarge,
                    "file exceeds " + std::to_string(kContextFileReadLimit) + " byte read limit");
            case ReadError::kSystem:
                break;
        }
        return kinded_error(ContextFileErrorKind::kFailed,
                            system_error_text(file.error().error_number));
    }
    if (!is_valid_utf8(file->content)) {
        return kinded_error(ContextFileErrorKind::kNotText, "file is not valid UTF-8 text");
    }
    return ContextFileContent{file->size, std::move(file->content)};
}

namespace {

// At most this many listed folders stay open during a search; the others
// are opened again from their nearest open ancestor when the walk comes back
// to them, so a deep or wide tree never runs the Core out of descriptors.
constexpr std::size_t kSearchOpenFolders = 32;

// The search walk. Each entry's kind is the one its folder's listing gives
// (looked up relative to that folder's descriptor where the listing does not
// say), and every folder is opened relative to the descriptor of the folder
// that listed it, never through its path text, refusing a link: no link is
// followed, and a chain of folders longer than a path the system accepts is
// walked like any other. A kind that changed since the listing is caught
// where the entry is opened: a folder's open refuses a link, and the scan
// opens a file refusing a link and reads it only when it is still a
// regular file.
class SearchWalk {
  public:
    explicit SearchWalk(Env& env) : env_(env) {}
    ~SearchWalk() {
        for (Folder& folder : folders_) close_folder(folder);
    }
    SearchWalk(const SearchWalk&) = delete;
    SearchWalk& operator=(const SearchWalk&) = delete;

    TextResult<std::vector<std::string>> run(const OpenedPath& root, const std::string& start) {
        std::vector<std::string> files;
        auto top = open_beneath(root, start, O_PATH);
        if (!top)
            return text_error("cannot inspect search path: " + system_error_text(top.error()));
        FdCloser top_closer{env_, *top};
        auto st = env_.fstat(*top);
        if (!st) return text_error("cannot inspect search path: " + system_error_text(st.error()));
        if (S_ISLNK(st->st_mode)) return files;
        if (!S_ISDIR(st->st_mode)) {
            if (S_ISREG(st->st_mode)) files.push_back(start);
            return files;
        }
        auto listed = env_.openat(*top, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (!listed) {
            return text_error("cannot read search directory: " + system_error_text(listed.error()));
        }
        TRY(list(*listed, start, kNoParent, {}));
        std::size_t inspected = 1;  // the start
        std::size_t collected = 0;  // files, listed or not
        while (!stack_.empty() && inspected < kSearchMaxInspectedPaths &&
               collected < kSearchMaxCollectedFiles) {
            const Entry entry = std::move(stack_.back());
            stack_.pop_back();
            ++inspected;
            --folders_[entry.folder].pending;
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN) {
                // The folder's listing does not say: only a look can.
                auto parent_fd = folder_fd(entry.folder);
                if (!parent_fd) return std::unexpected(parent_fd.error());
                auto entry_st = env_.lstat_at(*parent_fd, entry.name);
                if (!entry_st) {
                    return text_error("cannot inspect search path: " +
                                      system_error_text(entry_st.error()));
                }
                type = IFTODT(entry_st->st_mode);
            }
            std::string path = join_child(folders_[entry.folder].path, entry.name);
            if (type == DT_LNK) {
                settle(entry.folder);
                continue;
            }
            if (type != DT_DIR) {
                // A FIFO, socket or device counts as collected, but is not
                // listed: the scan opens each listed file for reading, and
                // opening a device could already act on it.
                ++collected;
                if (type == DT_REG) files.push_back(std::move(path));
                settle(entry.folder);
                continue;
            }
            // Nothing listed now could be inspected any more.
            if (inspected == kSearchMaxInspectedPaths) break;
            auto parent_fd = folder_fd(entry.folder);
            if (!parent_fd) return std::unexpected(parent_fd.error());
            auto fd = env_.openat(*parent_fd, entry.name,
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
            if (!fd) {
                return text_error("cannot read search directory: " + system_error_text(fd.error()));
            }
            settle(entry.folder);
            TRY(list(*fd, std::move(path), entry.folder, entry.name));
        }
        return files;
    }

  private:
    static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

    struct Folder {
        std::string path;
        std::size_t parent = kNoParent;
        std::string name;  // its entry in the parent
        int fd = -1;       // -1 while closed
        std::size_t pending = 0;
        std::uint64_t used = 0;
    };
    struct Entry {
        std::size_t folder;
        std::string name;
        unsigned char type;  // as the folder's listing gave it
    };

    // Lists an opened folder (taking its descriptor over) and pushes its
    // entries in listing order.
    TextResult<void> list(int fd, std::string path, std::size_t parent, std::string name) {
        folders_.push_back(Folder{std::move(path), parent, std::move(name), fd, 0, ++clock_});
        const std::size_t index = folders_.size() - 1;
        auto entries = env_.read_directory_entries(fd);
        if (!entries) {
            return text_error("cannot read search entry: " + system_error_text(entries.error()));
        }
        folders_[index].pending = entries->size();
        for (DirEntry& entry : *entries) {
            stack_.push_back(Entry{index, std::move(entry.name), entry.type});
        }
        settle(index);
        bound_open_folders(index);
        return {};
    }

    // The descriptor of a listed folder, opened again below its nearest open
    // ancestor when it was closed (the start stays open throughout).
    TextResult<int> folder_fd(std::size_t index) {
        Folder& folder = folders_[index];
        folder.used = ++clock_;
        if (folder.fd >= 0) return folder.fd;
        std::vector<std::size_t> chain;
        std::size_t at = index;
        while (folders_[at].fd < 0) {
            chain.push_back(at);
            at = folders_[at].parent;
        }
        int current = folders_[at].fd;
        bool owned = false;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            auto next = env_.openat(current, folders_[*it].name,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
            if (owned) (void)env_.close(current);
            if (!next) {
                return text_error("cannot read search directory: " +
                                  system_error_text(next.error()));
            }
            current = *next;
            owned = true;
        }
        folder.fd = current;
        bound_open_folders(index);
        return current;
    }

    // A folder whose entries were all taken from the stack is not needed
    // again; the start stays open.
    void settle(std::size_t index) {
        if (folders_[index].pending == 0 && index != 0) close_folder(folders_[index]);
    }

    // Closes the least recently used folders (never the start or `keep`)
    // beyond the bound.
    void bound_open_folders(std::size_t keep) {
        for (;;) {
            std::size_t open = 0;
            std::size_t oldest = kNoParent;
            for (std::size_t i = 0; i < folders_.size(); ++i) {
                if (folders_[i].fd < 0) continue;
                ++open;
                if (i == 0 || i == keep) continue;
                if (oldest == kNoParent || folders_[i].used < folders_[oldest].used) oldest = i;
            }
            if (open <= kSearchOpenFolders || oldest == kNoParent) return;
            close_folder(folders_[oldest]);
        }
    }

    void close_folder(Folder& folder) {
        // Read-only listings: a failed close loses nothing.
        if (folder.fd >= 0) (void)env_.close(folder.fd);
        folder.fd = -1;
    }

    Env& env_;
    std::vector<Folder> folders_;
    std::vector<Entry> stack_;
    std::uint64_t clock_ = 0;
};

}  // namespace

TextResult<std::vector<std::string>> search_workspace(Env& env, const std::string& root,
                                                      const std::string& start) {
    auto opened = env.open(root, O_PATH | O_DIRECTORY);
    if (!opened) {
        return text_error("cannot inspect search path: " + system_error_text(opened.error()));
    }
    SearchWalk walk(env);
    return walk.run(OpenedPath(env, *opened, root), start);
}

TextResult<std::vector<std::string>> search_workspace(Env& env, const std::string& root) {
    // The canonical root holds no link: reached from "/" without following
    // one, it is what it names, file or folder.
    return search_workspace(env, "/", root);
}

TextResult<std::vector<std::string>> search_workspace(Env& env, const OpenedContextPath& scope) {
    SearchWalk walk(env);
    return walk.run(scope.grant.root, scope.path.canonicalTarget);
}

SearchOutcome scan_workspace_files(Env& env, const OpenedContextPath& scope,
                                   const std::vector<std::string>& files,
                                   std::string_view lowered_query) {
    SearchOutcome out;
    std::string scratch;
    std::vector<std::string_view> lines;
    std::vector<std::size_t> hits;
    for (const std::string& file : files) {
        if (out.filesScanned >= kSearchMaxScannedFiles ||
            out.bytesScanned >= kSearchMaxScannedBytes || out.matches.size() >= kSearchMaxMatches) {
            break;
        }
        // The walk reached the file without a link, below the root the
        // guard resolved for this search: its path is its canonical form,
        // judged by the guard without a look at the disk, and it is opened
        // once, beneath that same root, again without a link.
        auto relative = admit_context_target(scope, file);
        if (!relative) continue;
        // Past the budget counts as too large, before a byte is read. The
        // walk listed only regular files; the open does not block on a FIFO
        // swapped in since, and what it opened is read only when its own
        // metadata says it is a regular file.
        auto read = read_regular_opened(
            env, open_beneath(scope.grant.root, file, O_RDONLY | O_NONBLOCK | O_NOCTTY),
            std::min(kContextFileReadLimit, kSearchMaxScannedBytes - out.bytesScanned),
            SizeCheck::kBeforeReading);
        if (!read) {
            const FileReadFailure& failure = read.error();
            if (failure.kind == ReadError::kSystem && is_out_of_descriptors(failure.error_number)) {
                out.outOfDescriptors =
                    "cannot open a file to search: " + system_error_text(failure.error_number);
                break;
            }
            continue;
        }
        const std::string& content = *read;
        if (!is_valid_utf8(content)) continue;
        out.filesScanned += 1;
        out.bytesScanned += content.size();
        split_search_lines(content, lines);
        hits.clear();
        find_matching_lines(content, lines, lowered_query, kSearchMaxMatches - out.matches.size(),
                            scratch, hits);
        for (const std::size_t i : hits) {
            out.matches.push_back(SearchMatch{
                *relative, i + 1, std::string(utf8_prefix(lines[i], kSearchPreviewCodePoints))});
        }
    }
    return out;
}

}  // namespace kelvra
