// "resource.evaluate" and "resource.admitDisk": the resource governor's
// decisions on the machine as measured now.

#include "core/resource_methods.h"

#include <optional>
#include <string>

#include "core/core_state.h"
#include "core/resource_governor.h"

namespace kelvra {
namespace {

struct Measured {
    CoreConfig config;
    std::string checkpoint_root;
};

// Both read the configuration under the lock and measure without it: the
// file system walk can take long and reads no state, and a figure taken a
// moment after a change is as fresh as one taken during it.
Measured measure_inputs(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    return Measured{state.config, state.checkpoint_root};
}

MethodResult resource_evaluate(MethodCall& call) {
    const std::optional<std::string> requested =
        optional_string_param(call.params(), "requestedProfile");
    const bool workload_active =
        optional_bool_param(call.params(), "workloadActive").value_or(true);
    const Measured measured = measure_inputs(call);
    // The resource snapshot is measured as part of the evaluation and dropped.
    const auto [hardware, resources] =
        evaluate_resources(measured.config, measured.checkpoint_root, call.env());
    const ProfileAdmission admission =
        admit_profile(measured.config, hardware.availableMemoryMiB, requested, workload_active);
    return result_or_null([&] { return profile_admission_to_value(admission); });
}

MethodResult resource_admit_disk(MethodCall& call) {
    const uint64_t projected = optional_unsigned_param(call.params(), "projectedBytes").value_or(0);
    const Measured measured = measure_inputs(call);
    const auto [hardware, resources] =
        evaluate_resources(measured.config, measured.checkpoint_root, call.env());
    return result_or_null(
        [&] { return disk_admission_to_value(admit_disk(resources, projected)); });
}

}  // namespace

void register_resource_methods(MethodTable& table) {
    table.add(StateLock::kHeld, {{"resource.evaluate", resource_evaluate},
                                 {"resource.admitDisk", resource_admit_disk}});
}

}  // namespace kelvra
