#include "checkpoint/checkpoint_root.h"

#include <dirent.h>
#include <fcntl.h>

#include "checkpoint/checkpoint_manifest.h"
#include "checkpoint/restore_apply.h"
#include "protocol/text.h"

namespace kelvra {

TextResult<std::string> prepare_checkpoint_root(Env& env, const std::string& root,
                                                const RestoreNote& note) {
    if (auto made = create_dirs(env, root); !made && made.error() != ENOTDIR) {
        return text_error("cannot create checkpoint root: " + system_error_text(made.error()));
    }
    // Followed: the owner may keep the store on another disk through a link.
    auto st = env.stat(root);
    if (!st) return text_error("cannot stat checkpoint root: " + system_error_text(st.error()));
    if (!S_ISDIR(st->st_mode)) return text_error("checkpoint root is not a directory");
    // Before the first connection, so no request sees a half-done restore
    // that could be finished; one that cannot stays open and refuses new
    // restores instead of stopping the start.
    if (auto recovered = recover_restore_transactions(env, root, note); !recovered) {
        return std::unexpected(recovered.error());
    }
    return root;
}

TextResult<std::size_t> count_checkpoints(Env& env, const std::string& root) {
    // Counted before every checkpoint: the kinds the folder records spare a
    // stat of each of up to 512 entries, which grew the cost of a
    // checkpoint with the size of the store.
    auto folder = env.open(root, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        return text_error("cannot list checkpoint root: " + system_error_text(folder.error()));
    }
    FdCloser closer{env, *folder};
    auto entries = env.read_directory_entries(*folder);
    if (!entries) {
        return text_error("cannot list checkpoint root: " + system_error_text(entries.error()));
    }
    std::size_t count = 0;
    for (const DirEntry& entry : *entries) {
        const std::string& name = entry.name;
        if (!name.starts_with("cp-") || name.ends_with(kCheckpointStagingSuffix)) continue;
        bool folder_entry = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            auto st = env.lstat_at(*folder, name);
            if (!st) {
                return text_error("cannot stat checkpoint root entry: " +
                                  system_error_text(st.error()));
            }
            folder_entry = S_ISDIR(st->st_mode);
        }
        if (folder_entry) ++count;
    }
    return count;
}

}  // namespace kelvra
