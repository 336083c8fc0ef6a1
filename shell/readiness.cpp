/*
 * Folds the results of up to three probes into one JSON object. `ai_readiness` runs them in turn:
 * Core health, the local model list through a blocking task, then the grant, asked for only when
 * the health call succeeded. `build_readiness_report` works from those results alone, and a failed
 * probe leaves its defaults in place, so the keys stay the same.
 */
#include "shell/readiness.h"

#include "protocol/text.h"
#include "shell/blocking_task.h"
#include "shell/core_client.h"
#include "shell/json_reading.h"
#include "shell/local_model.h"

#ifndef KELVRA_PUBLICATION_ORIGIN
#error "KELVRA_PUBLICATION_ORIGIN must be defined by the build"
#endif

namespace kelvra::shell {

using nlohmann::json;

std::string mcp_endpoint() {
    // Trailing slashes are dropped because the path below brings its own: an origin ending in "//"
    // still gives one slash at the join.
    std::string origin = KELVRA_PUBLICATION_ORIGIN;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + "/kelvra-ai-x/mcp";
}

json build_readiness_report(bool core_ready, const TextResult<json>& models,
                            const TextResult<json>& publication_grant) {
    const bool runtime_ready = models.has_value();
    std::size_t model_count = 0;
    // An answer without a "models" array counts as 0 models, which leaves "localRuntimeReady" true
    // but "chatReady" false.
    if (runtime_ready && models->is_object()) {
        const auto found = models->find("models");
        if (found != models->end() && found->is_array()) model_count = found->size();
    }
    json state = "UNAVAILABLE";
    json revision = nullptr;
    if (core_ready && publication_grant && publication_grant->is_object()) {
        const auto s = publication_grant->find("state");
        // Only a string may replace the default, since `get<std::string>` below throws on any
        // other type.
        if (s != publication_grant->end() && s->is_string()) state = *s;
        if (const json* r = member(*publication_grant, "revision")) {
            if (auto value = non_negative_integer(*r)) revision = *value;
        }
    }
    // Worked out before `state` is moved into the report; "ACTIVE" passes as well as "active".
    const bool bridge_ready = ascii_lower(state.get<std::string>()) == "active";
    return json{
        {"chatReady", core_ready && runtime_ready && model_count > 0},
        {"coreReady", core_ready},
        {"installerBuildPending", true},
        {"localModelCount", model_count},
        {"localRuntimeReady", runtime_ready},
        {"mcpEndpoint", mcp_endpoint()},
        {"mcpPublicReady", true},
        {"pluginPublicReady", true},
        {"pluginVersion", kPluginVersion},
        {"product", "Kelvra AI X"},
        {"publicBridgeReady", bridge_ready},
        {"publicationGrantId", kPublicationGrantId},
        {"publicationGrantRevision", std::move(revision)},
        {"publicationGrantState", std::move(state)},
    };
}

json ai_readiness() {
    const bool core_ready = core_call("core.health", nullptr).has_value();
    auto models =
        run_blocking<json>("local model status task failed: ", [] { return list_local_models(); });
    TextResult<json> grant = text_error("Core is not ready");
    if (core_ready)
        grant = call_core_async("guard.grant.get", json{{"grantId", kPublicationGrantId}});
    return build_readiness_report(core_ready, models, grant);
}

}  // namespace kelvra::shell
