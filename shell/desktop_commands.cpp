/*
 * Implements the bodies of the page's asynchronous commands and registers them in the command
 * table. A call arrives as checked JSON, a body reads its arguments with the small helpers here,
 * and the work goes on to the Core, the local model, Cloud-Link or owner approval. Each body
 * returns a TextResult, which add_async's wrapper turns into the table's reply, so bodies know
 * nothing of the table. The bodies share no state except the Core's stop and start flags: a start
 * clears the stop request, a shutdown sets it.
 */
#include "shell/desktop_commands.h"

#include <thread>

#include "protocol/text.h"
#include "shell/blocking_task.h"
#include "shell/cloud_link.h"
#include "shell/core_client.h"
#include "shell/core_launcher.h"
#include "shell/local_model.h"
#include "shell/owner_approval.h"
#include "shell/process_flags.h"
#include "shell/readiness.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;

// With the pause below, 30 failed probes add 30 x 100 ms = 3 s of sleeping, plus the time the
// probes themselves take.
constexpr int kReadinessAttempts = 30;
constexpr std::chrono::milliseconds kReadinessPause{100};

// Keeps an argument that was not given visible as JSON null, so the receiver gets the key either
// way.
json arg_or_null(const json& args, std::string_view name) {
    const json* value = optional_arg(args, name);
    return value == nullptr ? json(nullptr) : *value;
}

// A value that is not a string counts as not given; an empty string does count as given.
std::optional<std::string> optional_text(const json& args, std::string_view name) {
    const json* value = optional_arg(args, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Missing or non-string input becomes empty text rather than an error, so a caller that cannot
// accept empty text has to test for it, as run_local_model_chat does.
std::string required_text(const json& args, std::string_view name) {
    const json* value = optional_arg(args, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Key order is already sorted by the plain json type; the conversion to ordered_json keeps that
// order and does not bring back the order of insertion.
CommandReply to_reply(TextResult<json> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return nlohmann::ordered_json(std::move(*outcome));
}

// The body is moved into the registered closure, so the table owns it and it may be called long
// after registration has returned.
void add_async(CommandTable& table, const char* name, std::vector<ArgSpec> args,
               std::function<TextResult<json>(const json&)> body) {
    table.register_command(
        name, {CommandKind::Async, std::move(args),
               [body = std::move(body)](const json& args) { return to_reply(body(args)); }});
}

}  // namespace

TextResult<json> run_core_status() {
    return call_core_async("core.status", nullptr);
}

// Starts the Core if needed, polls its health until it answers, then returns its status. The stop
// request is cleared first and stays cleared if the start fails, so the watcher is free to try
// again.
TextResult<json> run_core_start() {
    CORE_STOP_REQUESTED.exchange(false);
    const std::size_t launched_before = latest_core_launch();
    if (auto started = ensure_core_running(); !started) return std::unexpected(started.error());
    // The wait covers the launch this start made or the one still in its
    // start window; when that Core has already ended, its reason is the
    // answer and waiting longer would change nothing.
    std::size_t covered = latest_core_launch();
    // The number did not change and no start is under way, so the latest launch belongs to the
    // past. Zero stands for no launch, which keeps an old failure from being reported for this
    // start.
    if (covered == launched_before && !CORE_START_IN_PROGRESS.load()) covered = 0;
    bool ready = false;
    for (int attempt = 0; attempt < kReadinessAttempts && !ready; ++attempt) {
        ready = core_call("core.health", nullptr).has_value();
        if (ready) break;
        // Asked only after a failed probe: a Core that answers is a success whatever became of the
        // covered launch.
        if (auto failure = core_launch_failure(covered)) return text_error(*failure);
        std::this_thread::sleep_for(kReadinessPause);
    }
    if (!ready) {
        // The loop ends with a pause, so a Core that died during it is caught here and gives its
        // own reason instead of the general timeout text.
        if (auto failure = core_launch_failure(covered)) return text_error(*failure);
        return text_error("Core did not become ready within the startup window");
    }
    return call_core_async("core.status", nullptr);
}

TextResult<json> run_core_shutdown() {
    // Set first and kept even when the request fails: the watcher must not
    // bring the Core back until the owner starts it again.
    CORE_STOP_REQUESTED.exchange(true);
    return call_core_async("core.shutdown", nullptr);
}

// The page spells the units "Gib" and "Mib", the Core "GiB" and "MiB"; the names are translated
// here and must be kept apart. Settings that were not given go out as null.
TextResult<json> run_core_update_config(const json& args) {
    return call_core_async("config.update",
                           json{
                               {"autoBoost", arg_or_null(args, "autoBoost")},
                               {"managedDiskCapGiB", arg_or_null(args, "managedDiskCapGib")},
                               {"preferredProfile", arg_or_null(args, "preferredProfile")},
                               {"safetyReserveMiB", arg_or_null(args, "safetyReserveMib")},
                           });
}

// A workload that was not mentioned is taken as active, while a missing profile is sent as null.
TextResult<json> run_core_evaluate(const json& args) {
    const json* workload = optional_arg(args, "workloadActive");
    return call_core_async("resource.evaluate",
                           json{{"requestedProfile", arg_or_null(args, "requestedProfile")},
                                {"workloadActive", workload == nullptr ? json(true) : *workload}});
}

TextResult<json> run_local_model_status() {
    return run_blocking<json>("local model status task failed: ",
                              [] { return describe_local_models(); });
}

// The trimmed prompt serves only for the blank test; the model receives the text as typed. The
// closure captures by copy, so the task holds no reference to the arguments or to this frame.
TextResult<json> run_local_model_chat(const json& args) {
    const std::string prompt = required_text(args, "prompt");
    if (trim_unicode(prompt).empty()) return text_error("prompt is empty");
    auto model = optional_text(args, "model");
    auto persona = optional_text(args, "persona");
    json history = arg_or_null(args, "history");
    return run_blocking<json>("local model chat task failed: ", [=] {
        return chat_with_local_model(prompt, model, persona, history);
    });
}

// Only a missing or non-string name selects the default model; an empty or blank one is refused.
// The limit counts bytes, not characters, and a name of exactly kMaxModelNameBytes still passes.
TextResult<json> run_local_model_pull(const json& args) {
    const std::string model = optional_text(args, "model").value_or(kDefaultPullModel);
    if (trim_unicode(model).empty() || model.size() > kMaxModelNameBytes) {
        return text_error("invalid model name");
    }
    return run_blocking<json>("local model install task failed: ",
                              [model] { return pull_local_model(model); });
}

TextResult<json> run_ai_readiness() {
    return ai_readiness();
}

TextResult<json> run_cloud_link_status() {
    return run_blocking<json>("Cloud-Link status task failed: ",
                              [] { return read_cloud_link_status(default_env()); });
}

// Differs from the revocation below only in the action name and the question handed to the shared
// approval routine.
TextResult<json> run_owner_activate_grant(const json& args) {
    return approve_grant_change("GRANT_ACTIVATE", kGrantActivateQuestion,
                                required_text(args, "grantId"));
}

TextResult<json> run_owner_revoke_grant(const json& args) {
    return approve_grant_change("GRANT_REVOKE", kGrantRevokeQuestion,
                                required_text(args, "grantId"));
}

TextResult<json> run_owner_restore_checkpoint(const json& args) {
    return approve_checkpoint_restore(required_text(args, "checkpointId"));
}

// The argument names listed here must match the strings the bodies read, or a body would see its
// argument as missing. The flag is true for arguments whose bodies cope with absence and false for
// those read through required_text.
void register_desktop_commands(CommandTable& table) {
    using enum ArgType;
    add_async(table, "core_status", {}, [](const json&) { return run_core_status(); });
    add_async(table, "core_start", {}, [](const json&) { return run_core_start(); });
    add_async(table, "core_shutdown", {}, [](const json&) { return run_core_shutdown(); });
    add_async(table, "core_update_config",
              {{"preferredProfile", Text, true},
               {"autoBoost", Boolean, true},
               {"safetyReserveMib", UnsignedInteger, true},
               {"managedDiskCapGib", UnsignedInteger, true}},
              run_core_update_config);
    add_async(table, "core_evaluate",
              {{"requestedProfile", Text, true}, {"workloadActive", Boolean, true}},
              run_core_evaluate);
    add_async(table, "local_model_status", {},
              [](const json&) { return run_local_model_status(); });
    add_async(table, "local_model_chat",
              {{"prompt", Text, false},
               {"model", Text, true},
               {"persona", Text, true},
               {"history", Any, true}},
              run_local_model_chat);
    add_async(table, "local_model_pull", {{"model", Text, true}}, run_local_model_pull);
    add_async(table, "ai_readiness", {}, [](const json&) { return run_ai_readiness(); });
    add_async(table, "cloud_link_status", {}, [](const json&) { return run_cloud_link_status(); });
    add_async(table, "owner_activate_grant", {{"grantId", Text, false}}, run_owner_activate_grant);
    add_async(table, "owner_revoke_grant", {{"grantId", Text, false}}, run_owner_revoke_grant);
    add_async(table, "owner_restore_checkpoint", {{"checkpointId", Text, false}},
              run_owner_restore_checkpoint);
}

}  // namespace kelvra::shell
