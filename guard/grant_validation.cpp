#include "guard/grant_validation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "protocol/text.h"

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace kelvra {
namespace {

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// realpath(3) with the seam's rule that a NUL byte never reaches the kernel.
TextResult<std::string> real_path(const std::string& path) {
    if (has_nul(path)) return text_error(system_error_text(EINVAL));
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return text_error(system_error_text(errno));
    return std::string(resolved.get());
}

bool attributes_readable(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Calls `fn` for every non-empty component between separators.
template <class Fn>
void for_each_component(std::string_view path, Fn&& fn) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > pos) fn(path.substr(pos, end - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for_each_component(path, [&](std::string_view c) { out.push_back(c); });
    return out;
}

std::string join_path(const std::string& base, std::string_view tail) {
    if (tail.empty()) return base;
    if (base.empty()) return std::string(tail);
    std::string out = base;
    if (out.back() != '/') out.push_back('/');
    out.append(tail);
    return out;
}

// Refuses a root that lies on a file system which matches names without
// regard to case: there "SECRET" would open the protected "secret" while
// comparing unequal to its scope.
TextResult<void> require_case_sensitive_root(const std::string& canonical_root) {
    struct statfs fs {};
    if (::statfs(canonical_root.c_str(), &fs) == 0) {
        if (auto name = case_insensitive_fs_name(static_cast<std::int64_t>(fs.f_type))) {
            return text_error("workspace root is on a case-insensitive file system: " +
                              std::string(*name));
        }
    }
    const int fd = ::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        int flags = 0;
        const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        ::close(fd);
        if (known && casefold_flag_set(flags)) {
            return text_error(
                "workspace root is on a case-insensitive file system: casefolded folder");
        }
    }
    return {};
}

}  // namespace

std::optional<std::string_view> case_insensitive_fs_name(std::int64_t statfs_type) {
    switch (static_cast<std::uint32_t>(statfs_type)) {
        case 0x4d44u:
            return "vfat";
        case 0x2011BAB0u:
            return "exfat";
        case 0x5346544eu:
            return "ntfs";
        case 0x7366746eu:
            return "ntfs3";
        case 0xFF534D42u:
            return "cifs";
        case 0xFE534D42u:
            return "smb3";
        case 0x517Bu:
            return "smb";
        default:
            return std::nullopt;
    }
}

bool casefold_flag_set(long inode_flags) {
    return (inode_flags & FS_CASEFOLD_FL) != 0;
}

TextResult<std::string> normalize_lexical_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    bool escaped = false;
    for_each_component(path, [&](std::string_view c) {
        if (escaped || c == ".") return;
        if (c == "..") {
            if (kept.empty()) {
                escaped = true;
            } else {
                kept.pop_back();
            }
            return;
        }
        kept.push_back(c);
    });
    if (escaped) return text_error("path traversal escapes the available root");
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(kept[i]);
    }
    return out;
}

bool path_within(std::string_view ancestor, std::string_view path) {
    const auto outer = components(ancestor);
    const auto inner = components(path);
    if (outer.size() > inner.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string relative_path_text(std::string_view canonical_root, std::string_view canonical_path) {
    const auto outer = components(canonical_root);
    const auto inner = components(canonical_path);
    if (outer.size() >= inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
        return ".";
    }
    std::string out;
    for (std::size_t i = outer.size(); i < inner.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out.append(inner[i]);
    }
    return out;
}

TextResult<std::string> resolve_scoped_path(const std::string& canonical_root,
                                            std::string_view path) {
    if (trim_unicode(path).empty()) return text_error("requested path is empty");
    // A NUL would cut the name short at the kernel; the lookup below would
    // then remember the whole component as "missing" and append it.
    if (has_nul(path)) return text_error("cannot canonicalize path: " + system_error_text(EINVAL));
    auto normal = normalize_lexical_path(path);
    if (!normal) return std::unexpected(normal.error());

    std::string candidate =
        (!normal->empty() && normal->front() == '/') ? *normal : join_path(canonical_root, *normal);

    // Walk up to the nearest ancestor whose entry exists. lstat, not stat: a
    // dangling link exists and must fail canonicalization rather than be
    // treated as a name that can still be created.
    std::vector<std::string> missing;
    while (!attributes_readable(candidate)) {
        const std::size_t slash = candidate.find_last_of('/');
        if (slash == std::string::npos || candidate == "/") {
            return text_error("path has no existing ancestor");
        }
        std::string last = candidate.substr(slash + 1);
        std::string parent = slash == 0 ? std::string("/") : candidate.substr(0, slash);
        if (last.empty()) {
            // Only a trailing separator can leave an empty last component.
            candidate = std::move(parent);
            continue;
        }
        missing.push_back(std::move(last));
        candidate = std::move(parent);
    }
    auto canonical = real_path(candidate);
    if (!canonical) return text_error("cannot canonicalize path: " + canonical.error());
    std::string target = std::move(*canonical);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) target = join_path(target, *it);
    if (!path_within(canonical_root, target)) {
        return text_error("canonical path escapes the authorized workspace");
    }
    return target;
}

TextResult<std::vector<std::string>> resolve_path_scopes(const std::string& canonical_root,
                                                         const std::vector<std::string>& scopes) {
    if (scopes.size() > kMaxPathScopes) {
        return text_error("workspace grant contains too many path scopes");
    }
    std::vector<std::string> out;
    out.reserve(scopes.size());
    for (const auto& scope : scopes) {
        if (!scope.empty() && scope.front() == '/') {
            return text_error("workspace scopes must be relative to the grant root");
        }
        auto resolved = resolve_scoped_path(canonical_root, scope);
        if (!resolved) return std::unexpected(resolved.error());
        out.push_back(std::move(*resolved));
    }
    return out;
}

std::vector<std::string> normalized_name_set(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        std::string trimmed = trim_unicode(name);
        if (trimmed.empty()) continue;
        out.push_back(ascii_lower(trimmed));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

TextResult<ResolvedWorkspaceGrant> check_workspace_grant(const WorkspaceGrant& grant,
                                                         std::uint64_t now_unix) {
    if (grant.schemaVersion != 1) return text_error("unsupported workspace grant schema");
    std::string grant_id = trim_unicode(grant.grantId);
    if (grant.grantId.size() > kMaxGrantIdBytes || grant_id.empty()) {
        return text_error("grantId must contain between 1 and 128 characters");
    }
    if (grant.revoked) return text_error("workspace grant is revoked");
    if (grant.expiresUnix && now_unix >= *grant.expiresUnix) {
        return text_error("workspace grant is expired");
    }
    auto root = real_path(grant.root);
    if (!root) return text_error("cannot canonicalize workspace root: " + root.error());
    {
        struct stat st {};
        if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return text_error("workspace root is not a directory");
        }
    }
    if (auto sensitive = require_case_sensitive_root(*root); !sensitive) {
        return std::unexpected(sensitive.error());
    }
    if (grant.readablePaths.empty())
        return text_error("at least one readable path scope is required");
    if (grant.allowedCapabilities.empty()) {
        return text_error("at least one allowed capability is required");
    }
    auto capabilities = normalized_name_set(grant.allowedCapabilities);
    if (capabilities.empty() ||
        std::find(capabilities.begin(), capabilities.end(), "*") != capabilities.end()) {
        return text_error("wildcard or empty capabilities are not admitted");
    }
    ResolvedWorkspaceGrant out;
    for (auto [list, scopes] : {std::pair{&grant.readablePaths, &out.readableScopes},
                                std::pair{&grant.writablePaths, &out.writableScopes},
                                std::pair{&grant.protectedPaths, &out.protectedScopes}}) {
        auto resolved = resolve_path_scopes(*root, *list);
        if (!resolved) return std::unexpected(resolved.error());
        *scopes = std::move(*resolved);
    }
    out.protectedBranches = normalized_name_set(grant.protectedBranches);
    out.allowedCapabilities = std::move(capabilities);
    out.expiresUnix = grant.expiresUnix;
    out.grantId = std::move(grant_id);
    out.canonicalRoot = std::move(*root);
    out.repositoryIdentity = grant.repositoryIdentity;
    return out;
}

TextResult<ValidatedWorkspaceGrant> validate_workspace_grant(const WorkspaceGrant& grant,
                                                             std::uint64_t now_unix) {
    auto resolved = check_workspace_grant(grant, now_unix);
    if (!resolved) return std::unexpected(resolved.error());
    ValidatedWorkspaceGrant out;
    out.grantId = resolved->grantId;
    out.canonicalRoot = resolved->canonicalRoot;
    out.repositoryIdentity = resolved->repositoryIdentity;
    auto relative = [&](const std::vector<std::string>& scopes) {
        std::vector<std::string> texts;
        texts.reserve(scopes.size());
        for (const auto& scope : scopes)
            texts.push_back(relative_path_text(out.canonicalRoot, scope));
        return texts;
    };
    out.readablePaths = relative(resolved->readableScopes);
    out.writablePaths = relative(resolved->writableScopes);
    out.protectedPaths = relative(resolved->protectedScopes);
    out.protectedBranches = std::move(resolved->protectedBranches);
    out.allowedCapabilities = std::move(resolved->allowedCapabilities);
    out.expiresUnix = resolved->expiresUnix;
    out.grant = grant;
    return out;
}

nlohmann::json validated_workspace_grant_to_value(const ValidatedWorkspaceGrant& grant) {
    using nlohmann::json;
    auto texts = [](const std::vector<std::string>& list) {
        json out = json::array();
        for (const auto& entry : list) out.push_back(to_valid_utf8(entry));
        return out;
    };
    json out = json::object();
    out["allowedCapabilities"] = texts(grant.allowedCapabilities);
    out["canonicalRoot"] = to_valid_utf8(grant.canonicalRoot);
    out["expiresUnix"] = grant.expiresUnix ? json(*grant.expiresUnix) : json(nullptr);
    out["grantId"] = to_valid_utf8(grant.grantId);
    out["protectedBranches"] = texts(grant.protectedBranches);
    out["protectedPaths"] = texts(grant.protectedPaths);
    out["readablePaths"] = texts(grant.readablePaths);
    out["repositoryIdentity"] =
        grant.repositoryIdentity ? json(to_valid_utf8(*grant.repositoryIdentity)) : json(nullptr);
    out["schemaVersion"] = grant.schemaVersion;
    out["writablePaths"] = texts(grant.writablePaths);
    return out;
}

}  // namespace kelvra
