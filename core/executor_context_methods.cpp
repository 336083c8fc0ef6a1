// "executor.context.snapshot", ".file.read", ".search" and ".git.read": the
// running executor's bounded, read-only look at its workspace. None changes
// any state, renews the session, or writes the audit journal or the log.

#include "core/executor_context_methods.h"

#include <string>

#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/running_context.h"
#include "core/wire_codes.h"
#include "executor/context_path.h"
#include "executor/context_text.h"
#include "executor/git_reader.h"
#include "executor/workspace_files.h"
#include "protocol/text.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

// The marks every read-only answer carries.
nlohmann::json read_only_answer() {
    nlohmann::json out = nlohmann::json::object();
    out["executionAllowed"] = false;
    out["mode"] = "READ_ONLY";
    out["mutationAllowed"] = false;
    return out;
}

nlohmann::json text_array(const std::vector<std::string>& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& text : texts) out.push_back(to_valid_utf8(text));
    return out;
}

MethodResult executor_context_snapshot(MethodCall& call) {
    TRY_ASSIGN(run, read_run_params(call.params()));
    StateHold held(call);
    TRY_ASSIGN(context, enter_running_context(call, run));
    const WorkspaceGrantView& view = context.view;
    nlohmann::json grant = nlohmann::json::object();
    grant["grantId"] = to_valid_utf8(view.grantId);
    grant["revision"] = view.revision;
    grant["state"] = std::string(grant_state_name(view.state));
    nlohmann::json scope = nlohmann::json::object();
    scope["allowedCapabilities"] = text_array(view.grant.allowedCapabilities);
    scope["canonicalRoot"] = to_valid_utf8(view.canonicalRoot);
    scope["readablePaths"] = text_array(view.grant.readablePaths);
    scope["repositoryIdentity"] =
        view.grant.repositoryIdentity
            ? nlohmann::json(to_valid_utf8(*view.grant.repositoryIdentity))
            : nlohmann::json(nullptr);
    nlohmann::json session = nlohmann::json::object();
    session["taskRevision"] = run.expectedRevision - 1;
    session["verified"] = true;

    nlohmann::json out = read_only_answer();
    out["grant"] = std::move(grant);
    out["modelAllowed"] = false;
    out["processAllowed"] = false;
    out["readScope"] = std::move(scope);
    out["session"] = std::move(session);
    out["shellAllowed"] = false;
    out["task"] = task_view_to_value(context.task);
    return out;
}

MethodResult executor_context_file_read(MethodCall& call) {
    TRY_ASSIGN(run, read_run_params(call.params()));
    TRY_ASSIGN(path, string_param(call.params(), "path", wire::kInvalidExecutorReadPath));
    StateHold held(call);
    TRY_ASSIGN(context, enter_running_context(call, run));
    auto resolved = resolve_context_path(call.env(), context.view.grant, "read", path, call.now());
    if (!resolved) return std::unexpected(context_path_error(resolved.error()));
    auto file = read_context_file(call.env(), *resolved);
    if (!file) return std::unexpected(context_file_error(file.error()));
    nlohmann::json out = read_only_answer();
    out["bytes"] = file->bytes;
    out["content"] = std::move(file->content);
    out["path"] = to_valid_utf8(resolved->relativeTarget);
    return out;
}

MethodResult executor_context_search(MethodCall& call) {
    TRY_ASSIGN(run, read_run_params(call.params()));
    TRY_ASSIGN(query, string_param(call.params(), "query", wire::kInvalidExecutorSearchQuery));
    const std::string trimmed = trim_unicode(query);
    if (trimmed.empty() || trimmed.size() > kSearchQueryMaxBytes) {
        return core_error(wire::kInvalidExecutorSearchQuery,
                          "search query must contain 1 to 256 bytes");
    }
    const std::string path = optional_string_param(call.params(), "path").value_or(".");
    StateHold held(call);
    TRY_ASSIGN(context, enter_running_context(call, run));
    // The grant is checked and its root resolved once for the whole search.
    auto scope = open_context_path(call.env(), context.view.grant, "search", path, call.now());
    if (!scope) return std::unexpected(context_path_error(scope.error()));
    auto files = search_workspace(call.env(), *scope);
    if (!files) return core_error(wire::kExecutorSearchFailed, files.error());
    const SearchOutcome found =
        scan_workspace_files(call.env(), *scope, *files, unicode_lower(trimmed));
    if (found.outOfDescriptors)
        return core_error(wire::kCoreOutOfDescriptors, *found.outOfDescriptors);

    nlohmann::json matches = nlohmann::json::array();
    for (const SearchMatch& match : found.matches) {
        nlohmann::json item = nlohmann::json::object();
        item["line"] = match.line;
        item["path"] = to_valid_utf8(match.path);
        item["preview"] = match.preview;
        matches.push_back(std::move(item));
    }
    nlohmann::json limits = nlohmann::json::object();
    limits["maxBytes"] = kSearchMaxScannedBytes;
    limits["maxFiles"] = kSearchMaxScannedFiles;
    limits["maxResults"] = kSearchMaxMatches;
    nlohmann::json out = read_only_answer();
    out["bytesScanned"] = found.bytesScanned;
    out["filesScanned"] = found.filesScanned;
    out["limits"] = std::move(limits);
    out["matches"] = std::move(matches);
    out["query"] = trimmed;
    out["root"] = to_valid_utf8(scope->path.relativeTarget);
    return out;
}

MethodResult executor_context_git_read(MethodCall& call) {
    TRY_ASSIGN(run, read_run_params(call.params()));
    TRY_ASSIGN(mode, string_param(call.params(), "mode", wire::kInvalidExecutorGitMode));
    const std::string mode_text = normalize_git_mode_text(mode);
    const std::uint64_t limit =
        optional_unsigned_param(call.params(), "limit").value_or(kGitDefaultLogCount);
    // The context is checked and the root resolved under the state lock,
    // and checked again under it once git has ended; git runs on copies,
    // without it. A git that is slow to finish (up to its time limit) then
    // holds up only this read, never the owner's other calls.
    WorkspaceGrant grant;
    ResolvedContextPath root;
    GitReadMode git_mode{};
    {
        StateHold held(call);
        TRY_ASSIGN(context, enter_running_context(call, run));
        const auto parsed = parse_git_read_mode(mode_text);
        if (!parsed)
            return core_error(wire::kInvalidExecutorGitMode,
                              "Git read mode must be STATUS, DIFF or LOG");
        git_mode = *parsed;
        grant = context.view.grant;
        auto resolved =
            resolve_context_path(call.env(), grant, git_read_operation(git_mode), ".", call.now());
        if (!resolved) return std::unexpected(context_path_error(resolved.error()));
        root = std::move(*resolved);
    }
    auto read = git_read(call.env(), call.git_caches(), grant, root, git_mode, limit, call.now());
    // A revocation, a cancel or the session's end that came while git ran
    // answers as it would have before the run: what git read then is no
    // longer the executor's to see.
    {
        StateHold held(call);
        TRY(enter_running_context(call, run));
    }
    if (!read) return std::unexpected(git_read_error(read.error()));
    return std::move(*read);
}

}  // namespace

void register_executor_context_methods(MethodTable& table) {
    table.add(StateLock::kHeld, {{"executor.context.snapshot", executor_context_snapshot},
                                 {"executor.context.file.read", executor_context_file_read},
                                 {"executor.context.search", executor_context_search}});
    // The git read holds the lock for its checks only (see above).
    table.add("executor.context.git.read", StateLock::kReleasedDuringRun,
              executor_context_git_read);
}

}  // namespace kelvra
