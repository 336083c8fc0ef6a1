#pragma once
// Checks a workspace grant for use at a given time and resolves paths inside
// it.
//
// Paths are byte strings: `/` is the only separator (a `\` is an ordinary
// byte of a name), a path is absolute when it starts with `/`, and
// components compare as exact bytes. Paths become text (ill-formed UTF-8
// replaced) only when written as JSON.
//
// Canonical form: every existing component resolved as realpath(3) would,
// with the components that do not exist yet appended as written. A
// symbolic link is therefore followed wherever it exists, so no link can
// carry a path out of the root; a dangling link cannot be canonicalized and
// is refused. Only ENOENT and ENOTDIR make a component count as not
// existing yet: any other failure (a folder that cannot be searched, a name
// that is too long, too many links) refuses the path, since what lies
// behind it is unknown. Paths are resolved below the opened root, one
// component at a time (guard/path_walk.h), and the file system is reached
// only through the Env seam.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/path_walk.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::size_t kMaxPathScopes = 256;
inline constexpr std::size_t kMaxGrantIdBytes = 128;

// The grant in the form the guard evaluates: scopes as canonical paths.
struct ResolvedWorkspaceGrant {
    std::optional<std::uint64_t> expiresUnix;
    std::string grantId;                      // trimmed
    std::string canonicalRoot;                // bytes
    std::vector<std::string> readableScopes;  // canonical, document order, duplicates kept
    std::vector<std::string> writableScopes;
    std::vector<std::string> protectedScopes;
    std::vector<std::string> protectedBranches;    // normalized name set
    std::vector<std::string> allowedCapabilities;  // normalized name set
    std::optional<std::string> repositoryIdentity;
};

// The grant as reported: scopes relative to the canonical root.
struct ValidatedWorkspaceGrant {
    std::uint32_t schemaVersion = 1;
    std::string grantId;        // trimmed
    std::string canonicalRoot;  // bytes; text only in JSON
    std::optional<std::string> repositoryIdentity;
    std::vector<std::string> readablePaths;  // relative texts ("." for the root)
    std::vector<std::string> writablePaths;
    std::vector<std::string> protectedPaths;
    std::vector<std::string> protectedBranches;    // ascending, unique
    std::vector<std::string> allowedCapabilities;  // ascending, unique
    std::optional<std::uint64_t> expiresUnix;
    // The document that was validated; not part of the JSON form. Lets a
    // caller that verified a stored grant hand the definition on without a
    // second lookup.
    WorkspaceGrant grant;
};

// Why a grant check failed: the grant or its folders (kOther), or the
// process had no descriptor left to open them with (EMFILE or ENFILE), which
// says nothing of the grant.
enum class GrantCheckErrorKind { kOther, kOutOfDescriptors };
template <class T>
using GrantCheckResult = KindedResult<T, GrantCheckErrorKind>;

[[nodiscard]] GrantCheckResult<ResolvedWorkspaceGrant> check_workspace_grant(
    const WorkspaceGrant& grant, std::uint64_t now_unix, Env& env);
[[nodiscard]] GrantCheckResult<ValidatedWorkspaceGrant> validate_workspace_grant(
    const WorkspaceGrant& grant, std::uint64_t now_unix, Env& env);

// The grant check's result with its root still open, so that a requested
// path is resolved below the very folder the scopes were resolved below.
struct OpenedWorkspaceGrant {
    ResolvedWorkspaceGrant grant;
    OpenedPath root;
};
[[nodiscard]] GrantCheckResult<OpenedWorkspaceGrant> open_workspace_grant(
    const WorkspaceGrant& grant, std::uint64_t now_unix, Env& env);

// JSON value with keys in ascending order; absent optionals as null.
nlohmann::json validated_workspace_grant_to_value(const ValidatedWorkspaceGrant& grant);

// Drops empty and "." components, lets ".." remove the last ordinary one and
// refuses a ".." with nothing to remove ("/.." included) with
// "path traversal escapes the available root". Keeps a leading "/".
// Nothing is looked up on disk.
[[nodiscard]] TextResult<std::string> normalize_lexical_path(std::string_view path);

// The canonical target of `path` (relative to the root, or absolute) inside
// the opened root, or one of the messages of the path rules (kOther), or the
// lack of a descriptor to look with (kOutOfDescriptors). A path holding a
// NUL byte is refused as the file system would refuse it.
[[nodiscard]] GrantCheckResult<std::string> resolve_scoped_path(const OpenedPath& root,
                                                                std::string_view path);
// The same below `canonical_root`, opened for this one call; a root that is
// no longer canonical (a link swapped in) leaves every path outside it.
[[nodiscard]] TextResult<std::string> resolve_scoped_path(const std::string& canonical_root,
                                                          std::string_view path, Env& env);

// Resolves one scope list; scopes starting with "/" are refused.
[[nodiscard]] GrantCheckResult<std::vector<std::string>> resolve_path_scopes(
    const OpenedPath& root, const std::vector<std::string>& scopes);

// True when every component of `ancestor` equals the component of `path` at
// the same place (a path is within itself).
bool path_within(std::string_view ancestor, std::string_view path);

// The components of `path` below `root` joined by "/"; "." for the root
// itself or a path outside it.
std::string relative_path_text(std::string_view canonical_root, std::string_view canonical_path);

// Trimmed, ASCII-lower-cased, empty names dropped, ascending byte order,
// each once.
std::vector<std::string> normalized_name_set(const std::vector<std::string>& names);

// The name of a case-insensitive file system type ("vfat", "exfat", ...), or
// nothing for a case-sensitive one. Exposed for tests.
std::optional<std::string_view> case_insensitive_fs_name(std::int64_t statfs_type);

// Whether inode flags (FS_IOC_GETFLAGS) mark a casefolded folder.
bool casefold_flag_set(long inode_flags);

}  // namespace kelvra
