#pragma once
// What the executor's git work learns and uses again while it still holds:
// where git is and what it needs to start, and by workspace root what its
// repository is, which git folders were walked and found safe, and how its
// configuration lists. Each is learned by git runs or long walks, and each
// answer is used again only while the files it came from are unchanged.
//
// Whoever runs the git work owns one and passes it to the calls that learn:
// the Core's service holds one for its whole run; a test or a benchmark
// makes its own, so nothing one learns reaches another. Every part may be
// used at once from several threads (each locks its own), and each keeps a
// bounded number of entries.

#include <string>
#include <vector>

#include "executor/git_configuration.h"
#include "executor/git_folder_walk.h"
#include "executor/git_repository_facts.h"
#include "executor/git_run.h"
#include "executor/learned_by_key.h"

namespace kelvra {

// A listing of the configuration files of a root, used again while the
// layout names the same files and none of them, nor any include name, has
// changed: listing costs a git run per file.
struct KnownConfigurationListing {
    std::vector<std::string> files;
    std::vector<std::string> sources;
    std::vector<WatchedFile> watched;
};

struct GitCaches {
    GitLocation location;
    GitProgramNeedsCache program_needs;  // the one version of git's file seen last
    RepositoryFactsCache repositories;
    WalkedFoldersCache walked_folders;  // used where the read fence is off
    LearnedByKey<KnownConfigurationListing> configuration_listings;  // the replacement's check
};

}  // namespace kelvra
