#include "executor/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "executor/context_text.h"
#include "guard/grant_validation.h"
#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

std::string join_child(const std::string& parent, std::string_view name) {
    std::string out = parent;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string content_failure_text(const FileReadFailure& failure) {
    return system_error_text(failure.error_number);
}

}  // namespace

SysResult<int> open_beneath(Env& env, const std::string& root, const std::string& target,
                            int flags) {
    if (!path_within(root, target)) return std::unexpected(EXDEV);
    const auto outer = path_components(root);
    const auto inner = path_components(target);
    // The canonical root holds no link, so one resolution of the whole path
    // that refuses every link opens what the walk below would open. Any
    // failure goes the walk's way, so that the answer names the error of
    // the walk's step that meets it.
    if (inner.size() > outer.size() && (flags & O_CREAT) == 0) {
        if (auto direct = env.openat_without_links(AT_FDCWD, target, flags | O_NOFOLLOW); direct) {
            return direct;
        }
    }
    auto fd = env.open(root, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd;
    int current = *fd;
    if (inner.size() == outer.size()) {
        // The root itself: reopen it with the caller's flags through ".".
        auto same = env.openat(current, ".", flags);
        (void)env.close(current);
        return same;
    }
    for (std::size_t i = outer.size(); i < inner.size(); ++i) {
        const bool last = i + 1 == inner.size();
        const int step_flags = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        auto next = env.openat(current, std::string(inner[i]), step_flags);
        (void)env.close(current);
        if (!next) return next;
        current = *next;
    }
    return current;
}

std::expected<std::string, FileReadFailure> read_regular_beneath(Env& env, const std::string& root,
                                                                 const std::string& target,
                                                                 std::uint64_t limit) {
    return read_regular_opened(
        env, open_beneath(env, root, target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW), limit);
}

CoreResult<ContextFileContent> read_context_file(Env& env, const ResolvedContextPath& path) {
    constexpr const char* kNotFile = "requested path is not a regular file";
    const std::string limit_text =
        "file exceeds " + std::to_string(kContextFileReadLimit) + " byte read limit";
    auto st = env.lstat(path.canonicalTarget);
    if (!st) return core_error("EXECUTOR_FILE_READ_FAILED", system_error_text(st.error()));
    if (!S_ISREG(st->st_mode)) return core_error("EXECUTOR_FILE_READ_NOT_FILE", kNotFile);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
    if (size > kContextFileReadLimit) return core_error("EXECUTOR_FILE_READ_LIMIT", limit_text);
    auto content =
        read_regular_beneath(env, path.canonicalRoot, path.canonicalTarget, kContextFileReadLimit);
    if (!content) {
        switch (content.error().kind) {
            case ReadError::kNotRegular:
                return core_error("EXECUTOR_FILE_READ_NOT_FILE", kNotFile);
            case ReadError::kTooLarge:
                return core_error("EXECUTOR_FILE_READ_LIMIT", limit_text);
            case ReadError::kSystem:
                break;
        }
        return core_error("EXECUTOR_FILE_READ_FAILED", content_failure_text(content.error()));
    }
    if (!is_valid_utf8(*content)) {
        return core_error("EXECUTOR_FILE_READ_NOT_TEXT", "file is not valid UTF-8 text");
    }
    return ContextFileContent{size, std::move(*content)};
}

TextResult<std::vector<std::string>> search_workspace(Env& env, const std::string& root) {
    std::vector<std::string> stack{root};
    std::vector<std::string> files;
    std::size_t inspected = 0;
    while (!stack.empty() && inspected < kSearchMaxInspectedPaths &&
           files.size() < kSearchMaxCollectedFiles) {
        std::string path = std::move(stack.back());
        stack.pop_back();
        ++inspected;
        auto st = env.lstat(path);
        if (!st) return text_error("cannot inspect search path: " + system_error_text(st.error()));
        if (S_ISLNK(st->st_mode)) continue;
        if (!S_ISDIR(st->st_mode)) {
            files.push_back(std::move(path));
            continue;
        }
        // Nothing listed now could be inspected any more.
        if (inspected == kSearchMaxInspectedPaths) break;
        auto fd = env.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        if (!fd) {
            return text_error("cannot read search directory: " + system_error_text(fd.error()));
        }
        FdCloser closer{env, *fd};
        auto names = env.read_directory(*fd);
        if (!names) {
            return text_error("cannot read search entry: " + system_error_text(names.error()));
        }
        for (const std::string& name : *names) stack.push_back(join_child(path, name));
    }
    return files;
}

SearchOutcome scan_workspace_files(Env& env, const WorkspaceGrant& grant,
                                   const std::vector<std::string>& files,
                                   std::string_view lowered_query, std::uint64_t now) {
    SearchOutcome out;
    std::string scratch;
    std::vector<std::string_view> lines;
    std::vector<std::size_t> hits;
    for (const std::string& file : files) {
        if (out.filesScanned >= kSearchMaxScannedFiles ||
            out.bytesScanned >= kSearchMaxScannedBytes || out.matches.size() >= kSearchMaxMatches) {
            break;
        }
        auto resolved = resolve_context_path(env, grant, "search", file, now);
        if (!resolved) continue;
        auto st = env.lstat(resolved->canonicalTarget);
        if (!st || !S_ISREG(st->st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
        if (size > kContextFileReadLimit || size > kSearchMaxScannedBytes - out.bytesScanned) {
            continue;
        }
        auto content = read_regular_beneath(env, resolved->canonicalRoot, resolved->canonicalTarget,
                                            kContextFileReadLimit);
        if (!content) continue;
        // The file may have changed since its size was read: the budget counts
        // what was actually read.
        if (content->size() > kSearchMaxScannedBytes - out.bytesScanned) continue;
        if (!is_valid_utf8(*content)) continue;
        out.filesScanned += 1;
        out.bytesScanned += content->size();
        split_search_lines(*content, lines);
        hits.clear();
        find_matching_lines(*content, lines, lowered_query, kSearchMaxMatches - out.matches.size(),
                            scratch, hits);
        for (const std::size_t i : hits) {
            out.matches.push_back(
                SearchMatch{resolved->relativeTarget, i + 1,
                            std::string(utf8_prefix(lines[i], kSearchPreviewCodePoints))});
        }
    }
    return out;
}

}  // namespace kelvra
