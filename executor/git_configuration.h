#pragma once
// The configuration git takes for a repository: which files it reads
// (includes followed), what their settings name, and what a git run may
// therefore read outside the workspace root.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/git_layout.h"
#include "executor/git_run.h"
#include "executor/git_sources.h"
#include "protocol/env.h"

namespace kelvra {

// One setting of a configuration listing and the file it came from.
struct ConfigEntry {
    std::string origin;  // absolute
    std::string key;     // section and name lower-cased, as git lists them
    std::string value;
};

struct WatchedFile {
    std::string path;
    bool follow = true;
    FileStamp stamp;
};

// Whether every file of `watched` is as it was stamped (identity and change
// time, or absent as it was).
bool still_as_watched(Env& env, const std::vector<WatchedFile>& watched);

// A setting whose value names a file (or a folder) git may open: by its
// section (with subsection, where that is fixed) and its variable, so that
// "http.<url>.sslCert" is one too.
struct PathSetting {
    std::string_view section;
    std::string_view variable;
    bool folder = false;
};

// The setting `key` names a file or folder git may open, or nothing.
const PathSetting* path_setting(std::string_view key);

// Where a path given by configuration points: `~/` from HOME, a relative
// path from the folder of the file that names it.
std::optional<std::string> configured_path(std::string path, const std::string& origin);

// The configuration files git reads before any include, by its own rules
// (no GIT_CONFIG_* variable reaches git): the system's, the user's two, the
// repository's and the work tree's.
std::vector<std::string> base_config_files(const GitFolders& folders);

// A path as the owner knows it: relative beneath the root.
std::string shown_path(const std::string& root, const std::string& path);

// kReadFailed "<path> is not a regular file" for the first of `paths` that
// exists and is no regular file (`is_irregular_source`).
GitResult<void> sources_regular(Env& env, const std::string& root,
                                const std::vector<std::string>& paths);

// The entries of `paths` that do not lie beneath `root` by their text,
// sorted and unique.
std::vector<std::string> outside_of(const std::string& root, std::vector<std::string> paths);

// What listing configuration files found: their settings, and what git
// would read for them.
struct ConfigurationListing {
    std::vector<ConfigEntry> entries;
    std::vector<std::string> sources;  // every file listed and every include named
    // Files that configuration outside the root includes: the owner's, not
    // the workspace's, so git may read them.
    std::vector<std::string> ownersFiles;
    std::vector<WatchedFile> watched;  // every include named, as it was then
    // What the workspace's own configuration includes from outside the root.
    std::vector<std::string> namedOutside;
};

// Every setting of `files` and of what they include, each file listed alone
// by a git that reads no other.
GitResult<ConfigurationListing> list_configuration(Env& env, GitProgramNeedsCache& known,
                                                   const std::string& program,
                                                   const std::string& root,
                                                   const std::vector<std::string>& files,
                                                   const GitRunLimits& limits);

// What a git that reads the work tree takes from the settings `entries`
// list, for a repository whose work tree is `root`.
struct SettingsMeaning {
    // Files and folders that configuration outside the root names: the
    // owner's choice, so git may read them.
    std::vector<std::string> ownersFiles;
    std::vector<std::string> ownersFolders;
    std::vector<std::string> drivers;  // filter drivers named
    // Files git opens while it reads the work tree, whatever the repository:
    // the attributes and ignore files and every file a setting names.
    std::vector<std::string> readFiles;
    // Files and folders the configuration inside the root names outside it
    // ("<key> <path>").
    std::vector<std::string> namedOutside;
};
SettingsMeaning interpret_settings(const std::string& root,
                                   const std::vector<ConfigEntry>& entries);

}  // namespace kelvra
