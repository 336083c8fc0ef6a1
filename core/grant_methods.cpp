// "guard.grant.get", "guard.grant.list", "guard.grant.stage": reading and
// staging workspace grants. Activation and revocation are not methods of
// their own; they happen inside "approval.challenge.confirm".

#include "core/grant_methods.h"

#include <string>

#include "core/core_log.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/wire_codes.h"
#include "guard/workspace_grant.h"
#include "protocol/try.h"

namespace kelvra {

namespace {

MethodResult guard_grant_get(MethodCall& call) {
    // The parameter is read before the StateHold is constructed, so a request with a missing or
    // unusable grantId is answered without reaching the store.
    TRY_ASSIGN(grant_id, string_param(call.params(), "grantId", wire::kInvalidGrantId));
    StateHold held(call);
    CoreState& state = call.state();
    TRY_ASSIGN(view, look_up_grant_view(state, grant_id, call.now(), kGrantNotFoundText));
    return result_or_null([&] { return grant_view_to_json(view); });
}

MethodResult guard_grant_list(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    const WorkspaceGrantList list = list_workspace_grants(state.grant_store, call.now());
    return serialized_result([&] { return grant_list_to_json(list); });
}

MethodResult guard_grant_stage(MethodCall& call) {
    const nlohmann::json* member = param_member(call.params(), "grant");
    if (!member) return core_error(wire::kInvalidWorkspaceGrant, "params.grant is required");
    auto grant = parse_workspace_grant(*member);
    // A missing grant and one that does not parse carry the same error code; only the text tells
    // them apart. Both exits come before the StateHold.
    if (!grant) return core_error(wire::kInvalidWorkspaceGrant, grant.error());
    // Logged as received, blanks and all, so the owner sees what was sent.
    const std::string received_id = grant->grantId;

    StateHold held(call);
    CoreState& state = call.state();
    auto view = stage_workspace_grant(state.grant_store, std::move(*grant), call.now());
    if (!view) return core_error(wire::kGrantStageFailed, view.error());
    // Reached only once staging has succeeded, so a refused grant leaves no such line. The
    // revision is taken from the returned view, not from the request.
    call.log(kTagGrantStaged,
             "grantId=" + log_value(received_id) + " revision=" + std::to_string(view->revision));
    return result_or_null([&] { return grant_view_to_json(*view); });
}

}  // namespace

void register_grant_methods(MethodTable& table) {
    // The lock mode applies to the whole group, and each of these handlers constructs its own
    // StateHold; a handler added here should do the same before it touches call.state().
    table.add(StateLock::kHeld, {{"guard.grant.get", guard_grant_get},
                                 {"guard.grant.list", guard_grant_list},
                                 {"guard.grant.stage", guard_grant_stage}});
}

}  // namespace kelvra
