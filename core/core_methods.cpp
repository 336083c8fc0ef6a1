// The service host's own methods: liveness, status and the authenticated
// stop.

#include "core/core_methods.h"

#include <unistd.h>

#include <array>

#include "core/core_log.h"
#include "core/core_state.h"
#include "core/resource_governor.h"
#include "core/runtime_files.h"
#include "protocol/strict_json.h"

namespace kelvra {
namespace {

// What "core.status" advertises, in this order. "approval.challenge.confirm"
// is served but deliberately not advertised.
constexpr std::array<std::string_view, 46> kCapabilities = {
    "core.health",
    "core.status",
    "config.get",
    "config.update",
    "resource.evaluate",
    "resource.admitDisk",
    "guard.policy",
    "guard.workspace.validate",
    "guard.grant.list",
    "guard.grant.get",
    "guard.grant.stage",
    "guard.evaluate",
    "audit.status",
    "approval.status",
    "approval.challenge.create",
    "approval.challenge.cancel",
    "checkpoint.create",
    "checkpoint.verify",
    "task.create",
    "task.list",
    "task.get",
    "task.update",
    "task.checkpoint.attach",
    "task.cancel.request",
    "task.resumable.list",
    "executor.session.policy",
    "executor.session.claim",
    "executor.session.cancel.observe",
    "executor.session.cancel.ack",
    "executor.session.complete.readonly",
    "executor.session.complete.checkpointed",
    "executor.session.heartbeat",
    "executor.session.release",
    "executor.session.resume.checkpointed",
    "executor.context.snapshot",
    "executor.context.file.read",
    "executor.context.search",
    "executor.context.git.read",
    "executor.mutation.file.replace.once",
    "task.lifecycle.policy",
    "task.lifecycle.awaitApproval",
    "task.lifecycle.ready",
    "task.lifecycle.pause",
    "task.lifecycle.running",
    "task.lifecycle.cancel.ack",
    "core.shutdown",
};

uint32_t own_pid() {
    // getpid is a system call in this libc; the pid never changes.
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}

MethodResult core_health(MethodCall&) {
    return nlohmann::json{{"pid", own_pid()},
                          {"product", kCoreProductText},
                          {"protocolVersion", kCoreProtocolVersion},
                          {"status", "READY"},
                          {"version", kCoreVersionText}};
}

// What the status needs of the service state, copied under the lock so the
// measurements (the managed-folder walk above all) run without it.
struct StatusInputs {
    CoreConfig config;
    std::string checkpoint_root;
    std::chrono::steady_clock::time_point start_instant;
    uint64_t startedUnix = 0;
    uint64_t recoveryCount = 0;
};

StatusInputs status_inputs(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    return StatusInputs{state.config, state.checkpoint_root, state.start_instant, state.startedUnix,
                        state.recoveryCount};
}

// The status answer is asked for every few seconds by every client, so its
// text is written directly, in the form a document of the same members would
// be dumped in (keys in ascending byte order).
std::string status_text(const StatusInputs& inputs, Env& env) {
    const auto [hardware, resources] =
        evaluate_resources(inputs.config, inputs.checkpoint_root, env);
    const ProfileAdmission recommended =
        admit_profile(inputs.config, hardware.availableMemoryMiB, std::nullopt, true);
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - inputs.start_instant);
    const std::string hardware_part = hardware_text(hardware);
    const std::string resources_part = resources_text(resources);
    std::string out;
    out.reserve(2048 + hardware_part.size() + resources_part.size());
    JsonObjectText(out)
        .strings("capabilities", kCapabilities)
        .raw("config", core_config_text(inputs.config))
        .string("currentProfile", "IDLE")
        .string("decisionReason", recommended.reason)
        .raw("hardware", hardware_part)
        .number("pid", own_pid())
        .string("product", kCoreProductText)
        .number("protocolVersion", kCoreProtocolVersion)
        .string("recommendedActiveProfile", recommended.selectedProfile)
        .number("recoveryCount", inputs.recoveryCount)
        .raw("resources", resources_part)
        .number("startedUnix", inputs.startedUnix)
        .string("status", "READY")
        .number("uptimeSeconds", static_cast<uint64_t>(std::max<int64_t>(0, uptime.count())))
        .string("version", kCoreVersionText)
        .close();
    return out;
}

// The status reads the state under the lock and measures without it: the
// file system walk can take long and reads no state, and a status taken a
// moment after a change is as fresh as one taken during it.
MethodResult core_status(MethodCall& call) {
    const StatusInputs inputs = status_inputs(call);
    return serialized_result([&] { return ResultText{status_text(inputs, call.env())}; });
}

MethodResult core_shutdown(MethodCall& call) {
    call.request_shutdown();
    call.log(kTagShutdownRequested, "authenticated local client");
    return nlohmann::json{{"accepted", true}};
}

}  // namespace

void register_core_methods(MethodTable& table) {
    table.add(StateLock::kNone, {{"core.health", core_health}, {"core.shutdown", core_shutdown}});
    table.add("core.status", StateLock::kHeld, core_status);
}

}  // namespace kelvra
