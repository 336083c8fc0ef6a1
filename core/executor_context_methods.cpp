// "executor.context.snapshot", ".file.read", ".search" and ".git.read": the
// running executor's bounded, read-only look at its workspace. None changes
// any state, renews the session, or writes the audit journal or the log.

#include <string>

#include "core/core_state.h"
#include "core/executor_methods.h"
#include "core/grant_lifecycle.h"
#include "executor/context_path.h"
#include "executor/context_text.h"
#include "executor/git_reader.h"
#include "executor/workspace_files.h"
#include "protocol/text.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

struct CommonParams {
    std::string taskId;
    std::uint64_t expectedRevision = 0;
    std::string sessionId;  // as given; parsed after the method's own parameters
};

CoreResult<CommonParams> read_common_params(const nlohmann::json& params) {
    auto task_id = string_param(params, "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto expected = unsigned_param(params, "expectedRevision", "INVALID_TASK_REVISION");
    if (!expected) return std::unexpected(expected.error());
    auto session_id = string_param(params, "sessionId", "INVALID_EXECUTOR_SESSION_ID");
    if (!session_id) return std::unexpected(session_id.error());
    return CommonParams{std::move(*task_id), *expected, std::move(*session_id)};
}

// The context load up to the grant's view, which the snapshot reports whole.
struct LoadedContext {
    TaskView task;
    WorkspaceGrantView view;
};

CoreResult<LoadedContext> load_context_view(CoreState& state, std::string_view task_id,
                                            std::uint64_t expected_revision,
                                            const std::string& session_id, std::uint64_t now) {
    auto task = look_up_task(state, task_id);
    if (!task) return std::unexpected(task.error());
    if (task->revision != expected_revision) {
        return core_error("TASK_REVISION_CONFLICT",
                          task_revision_conflict_text(expected_revision, task->revision));
    }
    if (expected_revision < 2 || task->state != TaskState::kRunning) {
        return core_error("EXECUTOR_CONTEXT_REQUIRES_RUNNING",
                          "read-only executor context requires the durable task to be RUNNING");
    }
    auto verified =
        state.executor_sessions.verify(task->taskId, expected_revision - 1, session_id, now);
    if (!verified) {
        return std::unexpected(
            code_by_marker(verified.error(),
                           {{"OWNER_MISMATCH", "EXECUTOR_SESSION_OWNER_MISMATCH"},
                            {"NOT_FOUND", "EXECUTOR_SESSION_NOT_FOUND"},
                            {"TASK_REVISION_MISMATCH", "EXECUTOR_SESSION_TASK_REVISION_MISMATCH"}},
                           "EXECUTOR_SESSION_VERIFY_FAILED"));
    }
    auto grant = get_active_workspace_grant(state.grant_store, task->grantBinding.grantId,
                                            task->grantBinding.grantRevision, now);
    if (!grant) return core_error("GRANT_NOT_ACTIVE", grant.error());
    if (auto admitted = check_grant_admits_task(*grant, task->grantBinding.grantId,
                                                task->grantBinding.grantRevision,
                                                task->requestedCapabilities, now);
        !admitted) {
        return core_error("EXECUTOR_CONTEXT_GRANT_DENIED", admitted.error());
    }
    auto view = find_workspace_grant(state.grant_store, task->grantBinding.grantId, now);
    if (!view) return core_error("INVALID_GRANT_ID", view.error());
    if (!view->has_value()) return core_error("GRANT_NOT_FOUND", "workspace grant was not found");
    return LoadedContext{std::move(*task), std::move(**view)};
}

nlohmann::json text_array(const std::vector<std::string>& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& text : texts) out.push_back(to_valid_utf8(text));
    return out;
}

MethodResult executor_context_snapshot(MethodCall& call) {
    auto common = read_common_params(call.params());
    if (!common) return std::unexpected(common.error());
    auto session_id = parse_session_id_param(common->sessionId);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto loaded =
        load_context_view(*state, common->taskId, common->expectedRevision, *session_id, now);
    if (!loaded) return std::unexpected(loaded.error());
    const WorkspaceGrantView& view = loaded->view;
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
    session["taskRevision"] = common->expectedRevision - 1;
    session["verified"] = true;

    nlohmann::json out = nlohmann::json::object();
    out["executionAllowed"] = false;
    out["grant"] = std::move(grant);
    out["modelAllowed"] = false;
    out["mode"] = "READ_ONLY";
    out["mutationAllowed"] = false;
    out["processAllowed"] = false;
    out["readScope"] = std::move(scope);
    out["session"] = std::move(session);
    out["shellAllowed"] = false;
    out["task"] = task_view_to_value(loaded->task);
    return out;
}

MethodResult executor_context_file_read(MethodCall& call) {
    auto common = read_common_params(call.params());
    if (!common) return std::unexpected(common.error());
    auto path = string_param(call.params(), "path", "INVALID_EXECUTOR_READ_PATH");
    if (!path) return std::unexpected(path.error());
    auto session_id = parse_session_id_param(common->sessionId);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto context =
        load_executor_context(*state, common->taskId, common->expectedRevision, *session_id, now);
    if (!context) return std::unexpected(context.error());
    auto resolved = resolve_context_path(context->grant, "read", *path, now);
    if (!resolved) return std::unexpected(resolved.error());
    auto file = read_context_file(call.env(), *resolved);
    if (!file) return std::unexpected(file.error());
    nlohmann::json out = nlohmann::json::object();
    out["bytes"] = file->bytes;
    out["content"] = std::move(file->content);
    out["executionAllowed"] = false;
    out["mode"] = "READ_ONLY";
    out["mutationAllowed"] = false;
    out["path"] = to_valid_utf8(resolved->relativeTarget);
    return out;
}

MethodResult executor_context_search(MethodCall& call) {
    auto common = read_common_params(call.params());
    if (!common) return std::unexpected(common.error());
    auto query = string_param(call.params(), "query", "INVALID_EXECUTOR_SEARCH_QUERY");
    if (!query) return std::unexpected(query.error());
    const std::string trimmed = trim_unicode(*query);
    if (trimmed.empty() || trimmed.size() > kSearchQueryMaxBytes) {
        return core_error("INVALID_EXECUTOR_SEARCH_QUERY",
                          "search query must contain 1 to 256 bytes");
    }
    const std::string path = optional_string_param(call.params(), "path").value_or(".");
    auto session_id = parse_session_id_param(common->sessionId);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto context =
        load_executor_context(*state, common->taskId, common->expectedRevision, *session_id, now);
    if (!context) return std::unexpected(context.error());
    auto root = resolve_context_path(context->grant, "search", path, now);
    if (!root) return std::unexpected(root.error());
    auto files = search_workspace(call.env(), root->canonicalTarget);
    if (!files) return core_error("EXECUTOR_SEARCH_FAILED", files.error());
    const SearchOutcome found =
        scan_workspace_files(call.env(), context->grant, *files, unicode_lower(trimmed), now);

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
    nlohmann::json out = nlohmann::json::object();
    out["bytesScanned"] = found.bytesScanned;
    out["executionAllowed"] = false;
    out["filesScanned"] = found.filesScanned;
    out["limits"] = std::move(limits);
    out["matches"] = std::move(matches);
    out["mode"] = "READ_ONLY";
    out["mutationAllowed"] = false;
    out["query"] = trimmed;
    out["root"] = to_valid_utf8(root->relativeTarget);
    return out;
}

MethodResult executor_context_git_read(MethodCall& call) {
    auto common = read_common_params(call.params());
    if (!common) return std::unexpected(common.error());
    auto mode = string_param(call.params(), "mode", "INVALID_EXECUTOR_GIT_MODE");
    if (!mode) return std::unexpected(mode.error());
    const std::string mode_text = normalize_git_mode_text(*mode);
    const std::uint64_t limit =
        optional_unsigned_param(call.params(), "limit").value_or(kGitDefaultLogCount);
    auto session_id = parse_session_id_param(common->sessionId);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto context =
        load_executor_context(*state, common->taskId, common->expectedRevision, *session_id, now);
    if (!context) return std::unexpected(context.error());
    return git_read(call.env(), context->grant, mode_text, limit, now);
}

}  // namespace

CoreResult<ExecutorContext> load_executor_context(CoreState& state, std::string_view task_id,
                                                  std::uint64_t expected_revision,
                                                  const std::string& session_id,
                                                  std::uint64_t now) {
    auto loaded = load_context_view(state, task_id, expected_revision, session_id, now);
    if (!loaded) return std::unexpected(loaded.error());
    return ExecutorContext{std::move(loaded->task), std::move(loaded->view.grant)};
}

void register_executor_context_methods(MethodTable& table) {
    table.add("executor.context.snapshot", StateLock::kHeld, executor_context_snapshot);
    table.add("executor.context.file.read", StateLock::kHeld, executor_context_file_read);
    table.add("executor.context.search", StateLock::kHeld, executor_context_search);
    table.add("executor.context.git.read", StateLock::kHeld, executor_context_git_read);
}

}  // namespace kelvra
