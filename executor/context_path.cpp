#include "executor/context_path.h"

#include "guard/guard_evaluation.h"

namespace kelvra {

std::expected<ResolvedContextPath, ContextPathError> resolve_context_path(
    Env& env, const WorkspaceGrant& grant, std::string_view operation,
    std::string_view requested_path, std::uint64_t now) {
    GuardEvaluationRequest request;
    request.operation = std::string(operation);
    request.capability = kContextReadCapability;
    request.access = AccessMode::kRead;
    request.requestedPath = std::string(requested_path);
    request.checkpointPresent = false;
    request.workspace = grant;
    GuardDecision decision = evaluate_guard_request(request, now, env);
    if (!decision.admitted) {
        return std::unexpected(ContextPathError{ContextPathErrorKind::kGuardRefused,
                                                std::move(decision.reasonCode),
                                                std::move(decision.reason)});
    }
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

}  // namespace kelvra
