/*
 * Turns a workspace grant into canonical scope paths and decides whether a requested path stays
 * inside the grant's root. A path is first normalised as text, then looked up on disk below an
 * opened folder, and the outcome is compared with the root component by component.
 * open_workspace_grant does the full check and hands back the scopes with the root still open;
 * check_workspace_grant keeps the grant alone, and validate_workspace_grant rewrites the scopes
 * relative to the root for reporting. The tests on the grant's id, state and expiry come before
 * the first disk access.
 */
#include "guard/grant_validation.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "protocol/text.h"

#ifndef FS_CASEFOLD_FL
// Kernel headers that lack the flag still build; a definition from the header wins.
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace kelvra {
namespace {

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// Hands out the non-empty components between separators, without copying.
class ComponentCursor {
  public:
    explicit ComponentCursor(std::string_view path) : path_(path) {}
    // Skipping separators first means leading, doubled and trailing ones yield nothing: "/a//b/"
    // gives "a", then "b", then false. On false `out` keeps its old value. The views point into
    // the caller's bytes, which must outlive them.
    bool next(std::string_view& out) {
        while (pos_ < path_.size() && path_[pos_] == '/') ++pos_;
        if (pos_ >= path_.size()) return false;
        const std::size_t slash = path_.find('/', pos_);
        const std::size_t end = slash == std::string_view::npos ? path_.size() : slash;
        out = path_.substr(pos_, end - pos_);
        // The position stays on the separator, not past it, so rest() can start with "/" and
        // path_below has to strip it.
        pos_ = end;
        return true;
    }
    // What follows the last component handed out.
    std::string_view rest() const { return path_.substr(std::min(pos_, path_.size())); }

  private:
    std::string_view path_;
    std::size_t pos_ = 0;
};

// Calls `fn` for every non-empty component between separators.
template <class Fn>
void for_each_component(std::string_view path, Fn&& fn) {
    ComponentCursor cursor(path);
    std::string_view component;
    while (cursor.next(component)) fn(component);
}

// The part of `path` below `ancestor` when `ancestor` is a component prefix
// of it (empty for the ancestor itself), else nothing.
std::optional<std::string_view> path_below(std::string_view ancestor, std::string_view path) {
    // Walks both paths in step, so "/w" is no ancestor of "/wx" although it is a prefix of its
    // bytes. An ancestor without components, such as "/", contains every path. A leading "/" is
    // not compared, so both arguments should be of the same sort, absolute or relative.
    ComponentCursor outer(ancestor);
    ComponentCursor inner(path);
    std::string_view a;
    std::string_view b;
    while (outer.next(a)) {
        // A path that runs out first is not below: ancestor "/a/b" against path "/a" ends here.
        if (!inner.next(b) || a != b) return std::nullopt;
    }
    // Just the leading separators go: "/w//a/" below "/w" leaves "a/". The view points into
    // `path`.
    std::string_view rest = inner.rest();
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest;
}

// Refuses a root that lies on a file system which matches names without
// regard to case: there "SECRET" would open the protected "secret" while
// comparing unequal to its scope.
[[nodiscard]] TextResult<void> require_case_sensitive_root(const OpenedPath& root) {
    // Two questions are needed because case folding can belong to a whole file system or to a
    // single folder. A type or flags that cannot be read do not refuse the root; a positive match
    // does.
    Env& env = root.env();
    if (auto type = env.file_system_type(root.fd())) {
        if (auto name = case_insensitive_fs_name(*type)) {
            return text_error("workspace root is on a case-insensitive file system: " +
                              std::string(*name));
        }
    }
    // The flags need a descriptor opened for reading; a root this process
    // cannot read has flags it cannot know, as before.
    auto fd = env.openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd) {
        // Closing comes before the flags are judged, so the refusal below cannot leak the
        // descriptor.
        auto flags = env.inode_flags(*fd);
        (void)env.close(*fd);
        if (flags && casefold_flag_set(*flags)) {
            return text_error(
                "workspace root is on a case-insensitive file system: casefolded folder");
        }
    }
    return {};
}

}  // namespace

std::optional<std::string_view> case_insensitive_fs_name(std::int64_t statfs_type) {
    // The cast keeps the low 32 bits, so a type with its top bit set matches even when it was
    // sign-extended on the way to 64 bits: 0xFFFFFFFFFF534D42 becomes 0xFF534D42.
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
    // The callback cannot stop the walk, so this flag makes it ignore what follows; otherwise the
    // later names in "../a" would be collected for nothing.
    bool escaped = false;
    for_each_component(path, [&](std::string_view c) {
        if (escaped || c == ".") return;
        if (c == "..") {
            if (kept.empty()) {
                escaped = true;
            } else {
                // This works on the text alone: "link/.." becomes the folder holding the link, not
                // the parent of the link's target, because the name is gone before the disk is
                // asked.
                kept.pop_back();
            }
            return;
        }
        kept.push_back(c);
    });
    if (escaped) return text_error("path traversal escapes the available root");
    // "/a/./b/../c" comes out as "/a/c" and "/" stays "/", while a relative "a/.." becomes the
    // empty string, which callers must take as the root itself.
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(kept[i]);
    }
    return out;
}

bool path_within(std::string_view ancestor, std::string_view path) {
    return path_below(ancestor, path).has_value();
}

std::string relative_path_text(std::string_view canonical_root, std::string_view canonical_path) {
    const auto below = path_below(canonical_root, canonical_path);
    if (!below || below->empty()) return ".";
    std::string out;
    // Joining the components anew drops doubled and trailing separators that path_below leaves in
    // place: "a//b/" becomes "a/b".
    for_each_component(*below, [&](std::string_view c) {
        if (!out.empty()) out.push_back('/');
        out.append(c);
    });
    return out;
}

namespace {

// A failure of the system while a path was resolved: `words` and its text.
std::unexpected<KindedError<GrantCheckErrorKind>> system_failure(const std::string& words,
                                                                 int error) {
    // `words` must bring its own ": ", since the system's text is appended directly.
    return kinded_error(is_out_of_descriptors(error) ? GrantCheckErrorKind::kOutOfDescriptors
                                                     : GrantCheckErrorKind::kOther,
                        words + system_error_text(error));
}

}  // namespace

GrantCheckResult<std::string> resolve_scoped_path(const OpenedPath& root, std::string_view path) {
    // Trimming serves this test alone; a path with outer spaces is resolved with them, as they may
    // belong to a name.
    if (trim_unicode(path).empty()) return text_error("requested path is empty");
    // A NUL would cut the name short at the kernel.
    if (has_nul(path)) return text_error("cannot canonicalize path: " + system_error_text(EINVAL));
    auto normal = normalize_lexical_path(path);
    if (!normal) return std::unexpected(normal.error());

    SysResult<std::string> target;
    if (normal->empty() || normal->front() != '/') {
        target = resolve_below(root, *normal);
    } else if (auto below = path_below(root.canonical(), *normal)) {
        // An absolute path inside the root resolves like the relative one.
        target = resolve_below(root, *below);
    } else {
        // An absolute path outside the root by its text may still lead into it through a link, so
        // it is resolved from "/" and judged by where it ends.
        auto top = open_canonical_path(root.env(), "/");
        if (!top) return system_failure("cannot canonicalize path: ", top.error());
        target = resolve_below(*top, std::string_view(*normal).substr(1));
    }
    if (!target) return system_failure("cannot canonicalize path: ", target.error());
    // This has to follow the lookup: the text cannot show where a link leads, so the canonical
    // target is what counts, whichever branch produced it.
    if (!path_within(root.canonical(), *target)) {
        return text_error("canonical path escapes the authorized workspace");
    }
    return std::move(*target);
}

TextResult<std::string> resolve_scoped_path(const std::string& canonical_root,
                                            std::string_view path, Env& env) {
    auto root = open_canonical_path(env, canonical_root);
    if (!root) return text_error("cannot canonicalize path: " + system_error_text(root.error()));
    auto target = resolve_scoped_path(*root, path);
    if (!target) return text_error(std::move(target.error().text));
    // The inner call compared with the root as it was opened; this compares with the root the
    // caller named. If "/w" has become a link to "/x", the target "/x/a" passes there and is
    // refused here.
    if (!path_within(canonical_root, *target)) {
        return text_error("canonical path escapes the authorized workspace");
    }
    return std::move(*target);
}

GrantCheckResult<std::vector<std::string>> resolve_path_scopes(
    const OpenedPath& root, const std::vector<std::string>& scopes) {
    // The limit holds for each list by itself, so the three lists of a grant may carry 768 scopes
    // together.
    if (scopes.size() > kMaxPathScopes) {
        return text_error("workspace grant contains too many path scopes");
    }
    std::vector<std::string> out;
    out.reserve(scopes.size());
    for (const auto& scope : scopes) {
        // resolve_scoped_path would accept an absolute path inside the root, so the rule for
        // scopes has to be enforced before calling it.
        if (!scope.empty() && scope.front() == '/') {
            return text_error("workspace scopes must be relative to the grant root");
        }
        auto resolved = resolve_scoped_path(root, scope);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        out.push_back(std::move(*resolved));
    }
    return out;
}

std::vector<std::string> normalized_name_set(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        std::string trimmed = trim_unicode(name);
        // Names of nothing but white space vanish, so a list with entries can still give an empty
        // set; {" Git ", "git", " "} gives {"git"}.
        if (trimmed.empty()) continue;
        out.push_back(ascii_lower(trimmed));
    }
    // std::unique removes only neighbouring equals, so sorting must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

GrantCheckResult<OpenedWorkspaceGrant> open_workspace_grant(const WorkspaceGrant& grant,
                                                            std::uint64_t now_unix, Env& env) {
    if (grant.schemaVersion != 1) return text_error("unsupported workspace grant schema");
    std::string grant_id = trim_unicode(grant.grantId);
    // Length is measured on the id as given, outer white space included, while emptiness is
    // measured after trimming.
    if (grant.grantId.size() > kMaxGrantIdBytes || grant_id.empty()) {
        return text_error("grantId must contain between 1 and 128 characters");
    }
    if (grant.revoked) return text_error("workspace grant is revoked");
    // The expiry second itself is already too late: with 100, a check at 99 passes and one at 100
    // fails. Without a value the grant does not expire.
    if (grant.expiresUnix && now_unix >= *grant.expiresUnix) {
        return text_error("workspace grant is expired");
    }
    auto root = open_canonical_path(env, grant.root);
    if (!root) return system_failure("cannot canonicalize workspace root: ", root.error());
    {
        // Asking the descriptor, not the path, examines the very folder that was opened. A failed
        // fstat gives the same refusal.
        auto st = env.fstat(root->fd());
        if (!st || !S_ISDIR(st->st_mode)) return text_error("workspace root is not a directory");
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
    // The test runs on the normalised set, so " * " is caught as a wildcard and a list of blank
    // names, which passed the check above, is refused as empty.
    if (capabilities.empty() ||
        std::find(capabilities.begin(), capabilities.end(), "*") != capabilities.end()) {
        return text_error("wildcard or empty capabilities are not admitted");
    }
    ResolvedWorkspaceGrant out;
    // Each pair ties a list of the grant to its place in `out`. The first scope that fails ends
    // the whole check, so no partly resolved grant is handed out. Writable and protected lists may
    // be empty.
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
    // Copied here because the root itself is moved away in the return below.
    out.canonicalRoot = root->canonical();
    out.repositoryIdentity = grant.repositoryIdentity;
    return OpenedWorkspaceGrant{std::move(out), std::move(*root)};
}

GrantCheckResult<ResolvedWorkspaceGrant> check_workspace_grant(const WorkspaceGrant& grant,
                                                               std::uint64_t now_unix, Env& env) {
    auto opened = open_workspace_grant(grant, now_unix, env);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->grant);
}

GrantCheckResult<ValidatedWorkspaceGrant> validate_workspace_grant(const WorkspaceGrant& grant,
                                                                   std::uint64_t now_unix,
                                                                   Env& env) {
    auto resolved = check_workspace_grant(grant, now_unix, env);
    if (!resolved) return std::unexpected(resolved.error());
    // schemaVersion keeps its default of 1, the one version the check admits.
    ValidatedWorkspaceGrant out;
    out.grantId = resolved->grantId;
    out.canonicalRoot = resolved->canonicalRoot;
    out.repositoryIdentity = resolved->repositoryIdentity;
    // The lambda reads out.canonicalRoot, which must therefore be set before it is called. With
    // root "/w", scope "/w/a/b" becomes "a/b" and "/w" becomes ".".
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
    // This is the input untouched, so its grantId may still carry the outer white space that
    // out.grantId has lost.
    out.grant = grant;
    return out;
}

nlohmann::json validated_workspace_grant_to_value(const ValidatedWorkspaceGrant& grant) {
    using nlohmann::json;
    // Starting from an explicit array makes an empty list appear as [] and not null. Ill-formed
    // bytes are replaced here because nlohmann's dump throws on them by default.
    auto texts = [](const std::vector<std::string>& list) {
        json out = json::array();
        for (const auto& entry : list) out.push_back(to_valid_utf8(entry));
        return out;
    };
    // nlohmann::json keeps object keys sorted, so the ascending order does not depend on the order
    // of these assignments.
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
