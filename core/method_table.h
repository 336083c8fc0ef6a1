#pragma once
// The router's method table: method name -> lock rule and handler.
//
// Each method family (one method-name prefix) registers itself from its own
// file pair, `<family>_methods.h/.cpp`:
//     void register_grant_methods(MethodTable& table) {
//         table.add(StateLock::kHeld, {{"guard.grant.get", guard_grant_get},
//                                      {"guard.grant.list", guard_grant_list}});
//     }
// and `build_method_table` (method_router.cpp) calls every register function.
//
// A handler reads its parameters from `call.params()` first (helpers below
// and in core/method_support.h), and only then, when its rule is kHeld or
// kHandler, takes the service-state lock with a `StateHold` and keeps it
// until its result is built:
//     StateHold held(call);
//     CoreState& state = call.state();
// A kReleasedDuringRun handler ends the hold's block before its outside run
// and takes the lock again after it. kNone handlers never touch the state;
// they may record an audit event with `call.append_audit_event`, which takes
// the lock briefly. clang's thread-safety analysis checks all of this: the
// state is reached only through `call.state()`, which needs the lock held,
// and `append_audit_event` refuses to be called with it held.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/core_error.h"
#include "protocol/mutex.h"

namespace kelvra {

struct AuditEvent;
struct CoreService;
struct CoreState;
class Env;
struct GitCaches;

// How a method holds the service-state lock. Taking it again within one
// call is allowed only to kReleasedDuringRun: a method registered to hold it
// to the end that lets it go would answer from two views of the state, and
// the router ends the process rather than let it (as it does for a kNone
// method that takes the lock at all).
enum class StateLock {
    kNone,     // never takes the service-state lock
    kHeld,     // takes it once, after reading its parameters, holds it to the end
    kHandler,  // hands the request to a handler that takes it once itself
    // takes it for its checks, lets it go while an outside program (git)
    // runs, and takes it again after the run to check once more, so the run
    // never holds up the owner's other calls
    kReleasedDuringRun,
};

// The compact JSON text of a result, written by a method whose answer is
// asked for often enough that building a document first would cost more than
// the answer. It reads exactly as `dump_compact` of the document would: keys
// in ascending byte order, no blanks.
struct ResultText {
    std::string text;
};
// What a method answers: a JSON document, or the text of one.
using MethodValue = std::variant<nlohmann::json, ResultText>;
using MethodResult = CoreResult<MethodValue>;

// One request as a handler sees it.
class MethodCall {
  public:
    MethodCall(CoreService& service, StateLock rule, const std::string& id,
               const nlohmann::json& params,
               const std::vector<std::string>* repeated_param_keys = nullptr);

    const std::string& id() const { return id_; }
    const nlohmann::json& params() const { return params_; }
    // Keys the request text repeated among the members of `params` (whose
    // value is the last one given); empty when none was repeated.
    std::span<const std::string> repeated_param_keys() const;
    // Unix seconds read once when the call began, before any lock. Every
    // step of the request (checks, records, audit events) uses this value;
    // a handler never reads the clock itself.
    uint64_t now() const { return now_; }
    Env& env() const;
    // What the Core's git work learned, used again while it holds; taken
    // without the state lock.
    GitCaches& git_caches() const;

    // The service-state lock, as the thread-safety analysis names it for
    // this call.
    Mutex& state_lock() const LOCK_RETURNED(state_lock_) { return state_lock_; }
    // The service state, for a handler that holds the lock (a `StateHold`).
    // A reference to it is bound in the hold's block, after the hold, so it
    // goes out of scope before the lock is let go.
    CoreState& state() const EXCLUSIVE_LOCKS_REQUIRED(state_lock_) { return state_; }
    // Appends an audit event at `now()`, taking the lock.
    [[nodiscard]] TextResult<void> append_audit_event(AuditEvent event) LOCKS_EXCLUDED(state_lock_);
    // One Core log line stamped with `now()`.
    void log(std::string_view tag, std::string_view message) const;
    // Sets the shutdown flag; the accept loop then stops the service.
    void request_shutdown();

  private:
    friend class StateHold;
    // Takes the service-state lock: once for kHeld and kHandler methods, as
    // often as it needs for kReleasedDuringRun ones, never for kNone ones.
    void lock_state() EXCLUSIVE_LOCK_FUNCTION(state_lock_);

    CoreService& service_;
    Mutex& state_lock_;
    CoreState& state_ GUARDED_BY(state_lock_);
    StateLock rule_;
    const std::string& id_;
    const nlohmann::json& params_;
    const std::vector<std::string>* repeated_param_keys_;
    uint64_t now_;
    bool lock_taken_ = false;
};

// The service-state lock held by a handler from its construction to the end
// of its block, taken under the method's lock rule (the router ends the
// process when a take breaks it). It has no early release: a reference to
// the state bound after it in its block cannot outlive the hold.
class SCOPED_LOCKABLE StateHold {
  public:
    explicit StateHold(MethodCall& call) EXCLUSIVE_LOCK_FUNCTION(call.state_lock())
        : lock_(call.state_lock()) {
        call.lock_state();
    }
    StateHold(const StateHold&) = delete;
    StateHold& operator=(const StateHold&) = delete;
    ~StateHold() UNLOCK_FUNCTION() { lock_.unlock(); }

  private:
    Mutex& lock_;
};

using MethodHandler = std::function<MethodResult(MethodCall&)>;

struct MethodEntry {
    StateLock lock = StateLock::kNone;
    MethodHandler handler;
};

class MethodTable {
  public:
    // Adds a method; registering a name twice is a programming error and aborts.
    void add(std::string name, StateLock lock, MethodHandler handler);
    // Adds a family's methods that share one lock rule.
    void add(StateLock lock,
             std::initializer_list<std::pair<std::string_view, MethodHandler>> methods);
    // Byte-exact lookup; nullptr for a name outside the table.
    const MethodEntry* find(std::string_view name) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, MethodEntry, Hash, std::equal_to<>> entries_;
};

// ---- parameters -------------------------------------------------------------
// Read by exact key and only when `params` is an object; a member of the wrong
// type counts as missing. Integers are non-negative whole JSON numbers within
// 64 bits: -1, 2.5, 1e0, 2^64 and "3" are all missing.

// The member, or nullptr when `params` is not an object or has no such key.
const nlohmann::json* param_member(const nlohmann::json& params, std::string_view key);

std::optional<std::string> optional_string_param(const nlohmann::json& params,
                                                 std::string_view key);
std::optional<uint64_t> optional_unsigned_param(const nlohmann::json& params, std::string_view key);
std::optional<bool> optional_bool_param(const nlohmann::json& params, std::string_view key);

// Required parameters: a missing or ill-typed one answers `code` with
// "params.<key> is required".
CoreError missing_param(std::string_view code, std::string_view key);
[[nodiscard]] CoreResult<std::string> string_param(const nlohmann::json& params,
                                                   std::string_view key, std::string_view code);
[[nodiscard]] CoreResult<uint64_t> unsigned_param(const nlohmann::json& params,
                                                  std::string_view key, std::string_view code);

// Turns a record into its JSON result (a document or its text); a converter
// failure becomes "SERIALIZE_FAILED" with the converter's message.
[[nodiscard]] MethodResult serialized_result(const std::function<MethodValue()>& convert);
// The same, but a converter failure answers a JSON null result.
[[nodiscard]] MethodResult result_or_null(const std::function<nlohmann::json()>& convert);

}  // namespace kelvra
