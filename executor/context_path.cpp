/*
 * Turns the guard's decision on a read path into either resolved paths or a typed error. Both
 * entry points build the same kind of read request and pass the decision through admitted_path;
 * the opening one also keeps the request and the opened grant. admit_context_target later judges
 * further paths against those two, so it needs a successful open first.
 */
#include "executor/context_path.h"

namespace kelvra {

namespace {

GuardEvaluationRequest context_read_request(const WorkspaceGrant& grant, std::string_view operation,
                                            std::string_view requested_path) {
    GuardEvaluationRequest request;
    request.operation = std::string(operation);
    request.capability = kContextReadCapability;
    request.access = AccessMode::kRead;
    request.requestedPath = std::string(requested_path);
    request.checkpointPresent = false;
    request.workspace = grant;
    return request;
}

std::expected<ResolvedContextPath, ContextPathError> admitted_path(GuardDecision decision) {
    if (!decision.admitted) {
        // Running out of descriptors is split off so that callers do not report it as a verdict on
        // the path.
        const ContextPathErrorKind kind = decision.outOfDescriptors
                                              ? ContextPathErrorKind::kOutOfDescriptors
                                              : ContextPathErrorKind::kGuardRefused;
        return std::unexpected(
            ContextPathError{kind, std::move(decision.reasonCode), std::move(decision.reason)});
    }
    // Admission alone is not enough: both optionals must be set before they are dereferenced
    // below.
    if (!decision.canonicalTarget || !decision.canonicalRoot) {
        return std::unexpected(ContextPathError{
            ContextPathErrorKind::kNoTarget, {}, "guard did not return a canonical target"});
    }
    ResolvedContextPath out;
    out.canonicalRoot = std::move(*decision.canonicalRoot);
    out.canonicalTarget = std::move(*decision.canonicalTarget);
    out.relativeTarget = decision.relativeTarget.value_or(".");
    return out;
}

}  // namespace

std::expected<ResolvedContextPath, ContextPathError> resolve_context_path(
    Env& env, const WorkspaceGrant& grant, std::string_view operation,
    std::string_view requested_path, std::uint64_t now) {
    return admitted_path(
        evaluate_guard_request(context_read_request(grant, operation, requested_path), now, env));
}

std::expected<OpenedContextPath, ContextPathError> open_context_path(
    Env& env, const WorkspaceGrant& grant, std::string_view operation,
    std::string_view requested_path, std::uint64_t now) {
    GuardEvaluationRequest request = context_read_request(grant, operation, requested_path);
    OpenedGuardDecision opened = evaluate_guard_request_opened(request, now, env);
    auto path = admitted_path(std::move(opened.decision));
    if (!path) return std::unexpected(path.error());
    if (!opened.grant) {
        return std::unexpected(ContextPathError{
            ContextPathErrorKind::kNoTarget, {}, "guard did not return a canonical target"});
    }
    // The opened grant is returned beside the request and is the one later checks use, so the
    // request's own copy is dropped. This must follow the evaluation, which reads it.
    request.workspace.reset();
    return OpenedContextPath{std::move(*path), std::move(request), std::move(*opened.grant)};
}

std::expected<std::string, ContextPathError> admit_context_target(
    const OpenedContextPath& opened, const std::string& canonical_target) {
    auto path =
        admitted_path(evaluate_guard_target(opened.request, opened.grant.grant, canonical_target));
    // A refusal here keeps the guard's reason, just as for the first path.
    if (!path) return std::unexpected(path.error());
    return std::move(path->relativeTarget);
}

}  // namespace kelvra
