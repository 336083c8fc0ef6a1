#pragma once
// The replacement of one file as the Core's request makes it, in the
// libraries' calls: the old bytes read through the target's folder (kept,
// as the Core keeps them for an undo), the replacement's record written
// ahead into the checkpoint store, the checkpoint of the old content (whose
// publishing flush of the store also makes the record's entry durable),
// then the replacement under that record.

#include <fcntl.h>

#include <string>

#include "checkpoint/checkpoint_capture.h"
#include "executor/file_replace.h"
#include "protocol/crypto.h"

// Answers the empty text, or what failed.
inline std::string replace_as_the_core_does(kelvra::Env& env, const std::string& root,
                                            const std::string& file, const std::string& store,
                                            const std::string& next) {
    auto target = kelvra::open_replacement_target(env, root, file);
    if (!target) return "cannot open the target's folder";
    auto old = kelvra::read_regular_opened(
        env, env.openat(target->folder(), target->name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
        kelvra::kSingleWriteLimitBytes);
    if (!old) return "cannot read the target";
    auto record = kelvra::record_replacement(env, *target, kelvra::sha256_hex(*old), old->size(),
                                             next, store);
    if (!record) return "record: " + record.error();
    const kelvra::CheckpointRequest request{.taskId = "bench-task",
                                            .taskRevision = 3,
                                            .grantId = "g1",
                                            .grantRevision = 2,
                                            .files = {{file.substr(root.size() + 1), file}},
                                            .workspaceRoot = root};
    auto summary = kelvra::create_checkpoint(env, store, request, 1'800'000'000);
    if (!summary) {
        kelvra::drop_replacement_record(env, store, record->id);
        return "checkpoint: " + summary.error();
    }
    auto replaced = kelvra::replace_recorded(env, *target, *record, next, store);
    if (!replaced) return "replacement: " + replaced.error();
    return {};
}
