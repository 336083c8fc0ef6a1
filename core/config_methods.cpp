// "config.get" and "config.update": the non-secret Core configuration, read
// and changed under the service-state lock.

#include "core/config_methods.h"

#include <string>

#include "core/core_log.h"
#include "core/core_state.h"
#include "core/wire_codes.h"
#include "protocol/core_config.h"

namespace kelvra {
namespace {

MethodResult config_get(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    return serialized_result([&] { return ResultText{core_config_text(state.config)}; });
}

MethodResult config_update(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    Env& env = call.env();
    // The result lands in `updated` first, and `state.config` is assigned only after the error
    // check, so a refused update returns kInvalidConfig before reaching that assignment.
    auto updated = apply_config_update(
        state.config, call.params(), env,
        [&env](const std::string& text) { log_event(env, kTagStoreWrite, text); });
    if (!updated) return core_error(wire::kInvalidConfig, std::move(updated.error()));
    state.config = std::move(*updated);
    log_event(env, kTagConfigUpdated, "non-secret Core configuration changed");
    // Reads `state.config` because `*updated` has been moved from; the client gets the
    // configuration now held, not an echo of its params.
    return result_or_null([&] { return core_config_to_value(state.config); });
}

}  // namespace

void register_config_methods(MethodTable& table) {
    // Both handlers open with a StateHold, so both are registered under StateLock::kHeld.
    table.add(StateLock::kHeld, {{"config.get", config_get}, {"config.update", config_update}});
}

}  // namespace kelvra
