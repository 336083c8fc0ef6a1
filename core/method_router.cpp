/*
 * Turns one parsed request into one answer and builds the table that decides which handler runs.
 * `dispatch_method` compares the token, finds the entry by name, pairs the service with the
 * request in a `MethodCall`, runs the handler and converts its value or error into a response. The
 * `MethodCall` carries a single clock reading, which its audit records and log lines share. A
 * handler takes the state lock through `lock_state`, which ends the process when the call
 * contradicts the rule the method was registered with. The parameter readers below work on the
 * params alone and need no lock.
 */
#include "core/method_router.h"

#include <cstdio>
#include <cstdlib>

#include "core/approval_methods.h"
#include "core/audit_journal.h"
#include "core/audit_methods.h"
#include "core/checkpoint_methods.h"
#include "core/config_methods.h"
#include "core/core_log.h"
#include "core/core_methods.h"
#include "core/executor_context_methods.h"
#include "core/executor_mutation_methods.h"
#include "core/executor_session_methods.h"
#include "core/grant_methods.h"
#include "core/guard_methods.h"
#include "core/refused_authentication.h"
#include "core/resource_methods.h"
#include "core/task_lifecycle_methods.h"
#include "core/task_methods.h"
#include "core/wire_codes.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {

// ---- the table ----------------------------------------------------------------

MethodTable build_method_table() {
    MethodTable table;
    // The order of these calls does not affect lookup. A family left out here stays unknown to
    // `dispatch_method`, which then answers its names with `kMethodNotFound`.
    register_core_methods(table);
    register_config_methods(table);
    register_audit_methods(table);
    register_resource_methods(table);
    register_guard_methods(table);
    register_grant_methods(table);
    register_approval_methods(table);
    register_task_methods(table);
    register_task_lifecycle_methods(table);
    register_executor_session_methods(table);
    register_executor_context_methods(table);
    register_executor_mutation_methods(table);
    register_checkpoint_methods(table);
    // Other method families join here, each from its own file pair.
    return table;
}

// `emplace` keeps the first entry when a name comes twice, so the second handler would vanish
// without a sign. Ending the process makes the clash visible while the table is being filled.
void MethodTable::add(std::string name, StateLock lock, MethodHandler handler) {
    const auto [it, inserted] =
        entries_.emplace(std::move(name), MethodEntry{lock, std::move(handler)});
    if (!inserted) {
        // `name` may already be moved from, so the message reads the name from the entry in the
        // table.
        std::fprintf(stderr, "method registered twice: %s\n", it->first.c_str());
        std::abort();
    }
}

// Gives a whole group of methods the same lock rule. The elements of an initializer list are
// const, so each handler is copied into the table.
void MethodTable::add(StateLock lock,
                      std::initializer_list<std::pair<std::string_view, MethodHandler>> methods) {
    for (const auto& [name, handler] : methods) add(std::string(name), lock, handler);
}

// The pointer leads into the table itself, so the table must stay in place while a handler runs
// through it.
const MethodEntry* MethodTable::find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// ---- one call -------------------------------------------------------------------

MethodCall::MethodCall(CoreService& service, StateLock rule, const std::string& id,
                       const nlohmann::json& params,
                       const std::vector<std::string>* repeated_param_keys)
    : service_(service),
      state_lock_(service.state_lock),
      state_(service.state),
      rule_(rule),
      id_(id),
      params_(params),
      repeated_param_keys_(repeated_param_keys),
      now_(static_cast<uint64_t>(std::max<int64_t>(0, service.env.now_unix()))) {}

// The span views the vector owned by the request and must not be kept beyond the call. A null
// pointer reads the same as a request without repeated keys.
std::span<const std::string> MethodCall::repeated_param_keys() const {
    if (repeated_param_keys_ == nullptr) return {};
    return *repeated_param_keys_;
}

Env& MethodCall::env() const {
    return service_.env;
}

GitCaches& MethodCall::git_caches() const {
    return service_.git_caches;
}

// The rule is checked before waiting, so a wrong registration shows on the first such call and not
// only when two requests meet. A first call passes under any rule but `kNone`; a second passes
// only under `kReleasedDuringRun`.
void MethodCall::lock_state() {
    if (rule_ == StateLock::kNone) {
        // A lock-free method must stay lock-free: it answers while another
        // request holds the state for a long time.
        std::fprintf(stderr, "a lock-free method (request %s) took the state lock\n", id_.c_str());
        std::abort();
    }
    if (lock_taken_ && rule_ != StateLock::kReleasedDuringRun) {
        // Its answer would rest on what another request changed between the
        // two holds, while its registration promises one view of the state.
        std::fprintf(stderr,
                     "a method that holds the state lock to its end (request %s) took it again\n",
                     id_.c_str());
        std::abort();
    }
    lock_taken_ = true;
    // The clock was read once, before the lock: every step of the request,
    // however long it waited for its turn, works with that one instant.
    state_lock_.lock();
}

// The namespace must be spelled out: inside the class the plain name finds this member, which
// hides the free function.
TextResult<void> MethodCall::append_audit_event(AuditEvent event) {
    return kelvra::append_audit_event(service_, std::move(event), now_);
}

void MethodCall::log(std::string_view tag, std::string_view message) const {
    log_event_at(service_.env, now_, tag, message);
}

// The result of the stop request is dropped, so a handler cannot make its answer depend on it.
void MethodCall::request_shutdown() {
    (void)request_service_stop(service_);
}

// ---- parameters ---------------------------------------------------------------

const nlohmann::json* param_member(const nlohmann::json& params, std::string_view key) {
    // Params that are null or an array count as having no members. A key that is present with the
    // value null still gives a pointer, so a caller can tell it from an absent key.
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

// An absent key and a value of another type both give nullopt; a number is not turned into text.
std::optional<std::string> optional_string_param(const nlohmann::json& params,
                                                 std::string_view key) {
    const nlohmann::json* value = param_member(params, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The type test must come before `get`, which casts whatever number it finds: -1 would come out as
// 18446744073709551615.
std::optional<uint64_t> optional_unsigned_param(const nlohmann::json& params,
                                                std::string_view key) {
    const nlohmann::json* value = param_member(params, key);
    if (value == nullptr || !is_unsigned_integer(*value)) return std::nullopt;
    return value->get<uint64_t>();
}

// Only JSON true and false count; 0, 1 and "true" give nullopt.
std::optional<bool> optional_bool_param(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json* value = param_member(params, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Also the answer for a value of the wrong type, since the optional readers do not tell the two
// apart.
CoreError missing_param(std::string_view code, std::string_view key) {
    return CoreError{std::string(code), "params." + std::string(key) + " is required"};
}

// An empty string is present and passes; checking its form is left to the caller.
CoreResult<std::string> string_param(const nlohmann::json& params, std::string_view key,
                                     std::string_view code) {
    if (auto value = optional_string_param(params, key)) return std::move(*value);
    return std::unexpected(missing_param(code, key));
}

// The condition tests whether a value exists, not the number, so 0 is accepted.
CoreResult<uint64_t> unsigned_param(const nlohmann::json& params, std::string_view key,
                                    std::string_view code) {
    if (auto value = optional_unsigned_param(params, key)) return *value;
    return std::unexpected(missing_param(code, key));
}

// `dispatch_method` catches nothing, so work that can throw belongs inside `convert`, where an
// exception becomes an error answer.
MethodResult serialized_result(const std::function<MethodValue()>& convert) {
    try {
        return convert();
    } catch (const std::exception& ex) {
        return core_error(wire::kSerializeFailed, ex.what());
    }
}

// Here a failed conversion is still a success for the client, with null as the result.
MethodResult result_or_null(const std::function<nlohmann::json()>& convert) {
    try {
        return convert();
    } catch (const std::exception&) {
        return nlohmann::json();
    }
}

// ---- dispatch -------------------------------------------------------------------

CoreResponse dispatch_method(CoreRequest request, CoreService& service) {
    // The token is checked before anything else, for every name, so a caller
    // without it learns nothing about which methods exist.
    if (!constant_time_equal(request.token, service.owner_token)) {
        return refuse_authentication(service, std::move(request.id), request.method);
    }
    const MethodEntry* entry = service.methods.find(request.method);
    if (entry == nullptr) {
        return error_response(std::move(request.id), wire::kMethodNotFound, "unknown Core method");
    }
    // The handler sees the request's own data, so the id is moved into the answer only after the
    // handler has returned.
    MethodCall call(service, entry->lock, request.id, request.params, &request.repeated_param_keys);
    MethodResult result = entry->handler(call);
    if (!result) {
        return error_response(std::move(request.id), std::move(result.error().code),
                              std::move(result.error().message));
    }
    if (auto* text = std::get_if<ResultText>(&*result)) {
        return success_text_response(std::move(request.id), std::move(text->text));
    }
    // `std::get` throws on any other alternative, so a further kind of result needs its own branch
    // above.
    return success_response(std::move(request.id), std::get<nlohmann::json>(std::move(*result)));
}

}  // namespace kelvra
