#include "executor/git_configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "executor/context_path.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// `git config -z --list` output of the file `origin`: "<key>\n<value>" (or
// "<key>" alone) each ended by a NUL.
std::vector<ConfigEntry> parse_config_listing(const std::string& out, const std::string& origin) {
    std::vector<ConfigEntry> entries;
    for (const std::string& setting : split_fields(out, '\0')) {
        ConfigEntry entry;
        entry.origin = origin;
        const std::size_t newline = setting.find('\n');
        entry.key = setting.substr(0, newline);
        if (newline != std::string::npos) entry.value = setting.substr(newline + 1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool is_include_key(const std::string& key) {
    return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// git follows includes no deeper than this.
constexpr std::size_t kIncludeDepth = 10;

// Each file costs a git run of its own. Owners' configurations name the
// system's, their own two, the repository's and a few dozen includes at
// most (one per folder of projects in `includeIf`, say); this is far above
// that, and keeps a check that a workspace's includes draw out to a few
// seconds of git.
constexpr std::size_t kMaxConfigurationFiles = 256;

// An include's name as git opens it: `~/` from HOME, a relative one joined
// to the folder of the including file as git named that file. It is not
// made plain as text: the kernel follows a link before the `..` after it,
// so `lnk/../c.cfg` lies beside where `lnk` leads, not beside `lnk`.
std::optional<std::string> include_path(const std::string& value, const std::string& origin) {
    if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home) return std::nullopt;
        return std::string(home) + value.substr(1);
    }
    if (value.starts_with('/')) return value;
    return origin.substr(0, origin.rfind('/') + 1) + value;
}

constexpr PathSetting kPathSettings[] = {
    {"core", "attributesfile"},
    {"core", "excludesfile"},
    {"diff", "orderfile"},
    {"mailmap", "file"},
    {"blame", "ignorerevsfile"},
    {"commit", "template"},
    {"format", "signaturefile"},
    {"gpg.ssh", "allowedsignersfile"},
    {"gpg.ssh", "revocationfile"},
    {"http", "sslcert"},
    {"http", "sslkey"},
    {"http", "sslcainfo"},
    {"http", "cookiefile"},
    {"http", "sslcapath", true},
    {"init", "templatedir", true},
};

}  // namespace

std::optional<std::string> configured_path(std::string path, const std::string& origin) {
    if (path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home) return std::nullopt;
        path = std::string(home) + path.substr(1);
    } else if (!path.starts_with('/')) {
        path = origin.substr(0, origin.rfind('/') + 1) + path;
    }
    return std::filesystem::path(path).lexically_normal().string();
}

std::vector<std::string> base_config_files(const GitFolders& folders) {
    std::vector<std::string> out{"/etc/gitconfig"};
    if (const char* home = std::getenv("HOME")) out.push_back(std::string(home) + "/.gitconfig");
    if (auto user = user_git_folder()) out.push_back(*user + "/config");
    if (!folders.commonDir.empty()) out.push_back(folders.commonDir + "/config");
    if (!folders.gitDir.empty()) out.push_back(folders.gitDir + "/config.worktree");
    return out;
}

bool still_as_watched(Env& env, const std::vector<WatchedFile>& watched) {
    return std::all_of(watched.begin(), watched.end(), [&](const WatchedFile& file) {
        return stamp_file(env, file.path, file.follow) == file.stamp;
    });
}

std::string shown_path(const std::string& root, const std::string& path) {
    return path_within(root, path) ? relative_path_text(root, path) : path;
}

GitResult<void> sources_regular(Env& env, const std::string& root,
                                const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (is_irregular_source(env, path)) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                shown_path(root, path) + " is not a regular file");
        }
    }
    return {};
}

// The entries of `paths` that do not lie beneath `root` by their text: what
// a run in the root may read besides it. One beneath the root is covered by
// the root, where the root really lies; a link there that leads out of it
// leads git nowhere.
std::vector<std::string> outside_of(const std::string& root, std::vector<std::string> paths) {
    std::erase_if(paths, [&](const std::string& path) { return path_within(root, path); });
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

const PathSetting* path_setting(std::string_view key) {
    for (const PathSetting& setting : kPathSettings) {
        if (key.size() >= setting.section.size() + setting.variable.size() + 1 &&
            key.starts_with(setting.section) && key[setting.section.size()] == '.' &&
            key.ends_with(setting.variable) &&
            key[key.size() - setting.variable.size() - 1] == '.') {
            return &setting;
        }
    }
    return nullptr;
}

// Every setting git could take, conditional includes followed as if they
// held. Any git that starts in the repository reads its whole configuration,
// includes and all, before it does anything; so each file is listed alone,
// once it is known to be a regular file, by a git that reads no other (no
// repository, no system or user file), and its includes after it.
GitResult<ConfigurationListing> list_configuration(Env& env, GitProgramNeedsCache& known,
                                                   const std::string& program,
                                                   const std::string& root,
                                                   const std::vector<std::string>& files,
                                                   const GitRunLimits& limits) {
    ConfigurationListing facts;
    std::vector<std::string> environment = git_environment(root, "/dev/null", {});
    environment.insert(environment.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
    std::vector<std::pair<std::string, std::size_t>> pending;  // file, include depth
    for (auto file = files.rbegin(); file != files.rend(); ++file) pending.emplace_back(*file, 0);
    std::vector<std::pair<dev_t, ino_t>> seen;
    // Every file named, by its text: what git would read, counted before
    // any of it is listed.
    std::vector<std::string> named_files(files.begin(), files.end());
    while (!pending.empty()) {
        const auto [path, depth] = std::move(pending.back());
        pending.pop_back();
        const SourceKind kind = source_kind(env, path);
        auto st = env.stat(path);
        if (kind == SourceKind::kAbsent || !st) continue;  // git passes over a missing file
        if (kind == SourceKind::kIrregular) {
            // Named as the owner wrote it, made plain only for the words.
            return kinded_error(
                GitReadErrorKind::kReadFailed,
                shown_path(root, std::filesystem::path(path).lexically_normal().string()) +
                    " is not a regular file");
        }
        const std::pair<dev_t, ino_t> identity{st->st_dev, st->st_ino};
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
        seen.push_back(identity);
        if (depth > kIncludeDepth) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                "repository configuration includes nest deeper than " +
                                    std::to_string(kIncludeDepth));
        }
        // Where the name leads, for the fence: git opens it as it stands.
        const std::string real = env.canonical_path(path).value_or(path);
        auto run = run_git_program(
            known, program,
            with_safety({"config", "--no-includes", "-z", "--file", path, "--list"}), root,
            environment, limits, GitChildReads{{}, outside_of(root, {real})});
        if (!run) return std::unexpected(run.error());
        if (!exited_cleanly(*run)) return read_failure(*run);
        if (std::find(facts.sources.begin(), facts.sources.end(), path) == facts.sources.end()) {
            facts.sources.push_back(path);
        }
        std::vector<std::pair<std::string, std::size_t>> included;
        for (ConfigEntry& entry : parse_config_listing(run->out, path)) {
            if (is_include_key(entry.key)) {
                auto named = include_path(entry.value, path);
                // What the workspace's own configuration includes from
                // outside the root is refused, as any file it names there
                // is: judged where it leads, and never listed.
                if (named && path_within(root, path)) {
                    // One git would wait on, or read its own streams
                    // through, is named for that first, as when listed.
                    if (source_kind(env, *named) == SourceKind::kIrregular) {
                        return kinded_error(
                            GitReadErrorKind::kReadFailed,
                            shown_path(root,
                                       std::filesystem::path(*named).lexically_normal().string()) +
                                " is not a regular file");
                    }
                    auto leads_to = env.canonical_path(*named);
                    if (!path_within(root, leads_to ? *leads_to : *named)) {
                        facts.namedOutside.push_back(entry.key + " " + *named);
                        facts.entries.push_back(std::move(entry));
                        continue;
                    }
                }
                // Named before: listed already or about to be.
                if (named && std::find(named_files.begin(), named_files.end(), *named) ==
                                 named_files.end()) {
                    named_files.push_back(*named);
                    if (named_files.size() > kMaxConfigurationFiles) {
                        return kinded_error(GitReadErrorKind::kReadFailed,
                                            "repository configuration includes more than " +
                                                std::to_string(kMaxConfigurationFiles) + " files");
                    }
                    facts.sources.push_back(*named);
                    if (!path_within(root, real)) {
                        facts.ownersFiles.push_back(env.canonical_path(*named).value_or(*named));
                    }
                    facts.watched.push_back({*named, true, stamp_file(env, *named, true)});
                    included.emplace_back(*named, depth + 1);
                }
            }
            facts.entries.push_back(std::move(entry));
        }
        pending.insert(pending.end(), included.rbegin(), included.rend());
    }
    return facts;
}

SettingsMeaning interpret_settings(const std::string& root,
                                   const std::vector<ConfigEntry>& entries) {
    SettingsMeaning meaning;
    std::optional<std::string> attributes;
    std::optional<std::string> excludes;
    std::vector<std::string> named_files;
    for (const ConfigEntry& entry : entries) {
        if (const PathSetting* setting = path_setting(entry.key)) {
            // git takes a relative one from the top of the work tree.
            auto named = configured_path(entry.value, root + "/");
            if (entry.key == "core.attributesfile") attributes = named;
            if (entry.key == "core.excludesfile") excludes = named;
            // The owner's and the system's configuration are the owner's
            // choice: git may read what they name. What the workspace's own
            // names outside the root stays unreadable to git.
            const bool owners = !path_within(root, entry.origin);
            if (named && !owners && !path_within(root, *named)) {
                meaning.namedOutside.push_back(entry.key + " " + *named);
            }
            if (named && setting->folder && owners) meaning.ownersFolders.push_back(*named);
            if (named && !setting->folder) {
                if (owners) meaning.ownersFiles.push_back(*named);
                named_files.push_back(*named);
            }
        }
        // "filter.<name>.<variable>"; the name may itself hold dots.
        const std::size_t last = entry.key.rfind('.');
        if (!entry.key.starts_with("filter.") || last == std::string::npos || last < 7) continue;
        std::string name = entry.key.substr(7, last - 7);
        if (std::find(meaning.drivers.begin(), meaning.drivers.end(), name) ==
            meaning.drivers.end())
            meaning.drivers.push_back(std::move(name));
    }
    const auto user = user_git_folder();
    if (!attributes && user) attributes = *user + "/attributes";
    if (!excludes && user) excludes = *user + "/ignore";
    meaning.readFiles = {"/etc/gitattributes"};
    for (const auto& path : {attributes, excludes}) {
        if (path) meaning.readFiles.push_back(*path);
    }
    // Every file a setting names is opened as plainly: it must be one.
    meaning.readFiles.insert(meaning.readFiles.end(), named_files.begin(), named_files.end());
    return meaning;
}

}  // namespace kelvra
