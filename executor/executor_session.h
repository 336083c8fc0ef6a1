#pragma once
// Executor sessions: an executor's short, memory-only lease on one task.
//
// The registry holds at most one session per task and 32 live sessions in
// all. Every operation takes `now` (Unix seconds, read by the caller once
// before it took the service-state lock) and first drops the sessions whose
// lease ran out, so an expired session is never seen by a check. Sessions are
// never written anywhere: a restarted Core has none.
//
// The session identifier is a bearer credential. It leaves the registry only
// in the claim's answer; every view handed out leaves it off.
//
// Operations fail with one English text; the method that called them picks
// the error code from markers in that text.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"

namespace kelvra {

inline constexpr std::uint64_t kSessionLeaseSeconds = 15;
inline constexpr std::size_t kMaxActiveSessions = 32;
inline constexpr std::size_t kMaxSessionTaskIdBytes = 200;

inline constexpr const char* kInvalidSessionTaskIdText = "invalid executor session taskId";
inline constexpr const char* kSessionRevisionZeroText =
    "executor session task revision must be non-zero";
inline constexpr const char* kSessionTimeZeroText = "executor session timestamp must be non-zero";
inline constexpr const char* kSessionNotFoundText = "EXECUTOR_SESSION_NOT_FOUND";
inline constexpr const char* kSessionOwnerMismatchText = "EXECUTOR_SESSION_OWNER_MISMATCH";
inline constexpr const char* kSessionRevisionMismatchText =
    "EXECUTOR_SESSION_TASK_REVISION_MISMATCH";
inline constexpr const char* kSessionTimeRegressionText = "EXECUTOR_SESSION_TIME_REGRESSION";
inline constexpr const char* kSessionOwnedText = "EXECUTOR_SESSION_OWNED";
inline constexpr const char* kSessionLimitText = "EXECUTOR_SESSION_LIMIT_REACHED";
inline constexpr const char* kSessionDurableMismatchText =
    "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH";
inline constexpr const char* kSessionAdmissionStaleText =
    "verified Ready-task session admission is stale";
inline constexpr const char* kInvalidSessionIdentityText = "invalid executor session identity";

// What the Core tells apart in a refused session call; the text is the same
// either way.
enum class SessionErrorKind {
    kOther,
    kNotFound,
    kOwnerMismatch,
    kTaskRevisionMismatch,
    kOwned,
    kLimitReached,
    kDurableStateMismatch,
};
template <class T>
using SessionResult = KindedResult<T, SessionErrorKind>;

struct ExecutorSession {
    std::string sessionId;  // lower-case hyphenated UUID
    std::string taskId;
    std::uint64_t taskRevision = 0;
    std::uint64_t acquiredUnix = 0;
    std::uint64_t lastHeartbeatUnix = 0;
    std::uint64_t expiresUnix = 0;
};

// The session without its identifier: the only form that leaves the registry.
struct ExecutorSessionView {
    std::string taskId;
    std::uint64_t taskRevision = 0;
    std::uint64_t acquiredUnix = 0;
    std::uint64_t lastHeartbeatUnix = 0;
    std::uint64_t expiresUnix = 0;

    bool operator==(const ExecutorSessionView&) const = default;
};

ExecutorSessionView session_view(const ExecutorSession& session);
nlohmann::json session_to_value(const ExecutorSessionView& view);

// The constant lease description.
nlohmann::json session_policy_to_value();

// What the claim needs from the admission of a READY task: the task, the
// revision it was admitted at, and the admission's window [issued, expires).
struct SessionClaimAdmission {
    std::string taskId;
    std::uint64_t taskRevision = 0;
    std::uint64_t issuedUnix = 0;
    std::uint64_t expiresUnix = 0;
};

// The durable task as the cancel observation compares it with the session.
enum class SessionTaskPhase : std::uint8_t { kReady, kRunning, kCancelRequested, kOther };
struct SessionTaskSnapshot {
    std::string taskId;
    std::uint64_t revision = 0;
    SessionTaskPhase phase = SessionTaskPhase::kOther;
    std::optional<std::uint64_t> cancelRequestedUnix;
};

struct SessionCancelObservation {
    std::string taskId;
    std::uint64_t sessionTaskRevision = 0;
    std::uint64_t durableTaskRevision = 0;
    bool cancelRequested = false;
    std::optional<std::uint64_t> cancelRequestedUnix;
};
nlohmann::json session_cancel_observation_to_value(const SessionCancelObservation& observation);

// A session identifier as a client sent it: 32 hexadecimal digits, the
// hyphenated form, the hyphenated form in braces, or "urn:uuid:" and the
// hyphenated form; digits in either case, any version. Answers the
// lower-case hyphenated form, or kInvalidSessionIdentityText.
[[nodiscard]] TextResult<std::string> parse_executor_session_id(std::string_view text);

// 1 to 200 bytes, no white space at either end, no control character.
[[nodiscard]] TextResult<void> check_session_task_id(std::string_view task_id);
[[nodiscard]] TextResult<void> check_session_request(std::string_view task_id,
                                                     std::uint64_t task_revision,
                                                     std::uint64_t now);

// Sessions by task identifier, in byte order of the identifier.
class ExecutorSessionRegistry {
  public:
    // Removes every session whose lease ended at or before `now`.
    [[nodiscard]] TextResult<void> prune_expired(std::uint64_t now);

    // `session_id` makes the identifier; tests pass a fixed one. Production
    // passes nothing and a fresh random UUID version 4 is drawn.
    [[nodiscard]] SessionResult<ExecutorSession> claim(
        const SessionClaimAdmission& admission, std::uint64_t now,
        std::optional<std::string> session_id = std::nullopt);
    [[nodiscard]] SessionResult<ExecutorSessionView> verify(std::string_view task_id,
                                                            std::uint64_t task_revision,
                                                            std::string_view session_id,
                                                            std::uint64_t now);
    [[nodiscard]] SessionResult<ExecutorSessionView> heartbeat(std::string_view task_id,
                                                               std::uint64_t task_revision,
                                                               std::string_view session_id,
                                                               std::uint64_t now);
    [[nodiscard]] SessionResult<ExecutorSessionView> release(std::string_view task_id,
                                                             std::string_view session_id,
                                                             std::uint64_t now);
    [[nodiscard]] SessionResult<SessionCancelObservation> observe_cancel(
        const SessionTaskSnapshot& task, std::string_view session_id, std::uint64_t now);

    // Entries at this moment, expired ones not yet pruned included.
    std::size_t size() const { return sessions_.size(); }

  private:
    [[nodiscard]] SessionResult<ExecutorSession*> owned(std::string_view task_id,
                                                        std::string_view session_id);

    std::map<std::string, ExecutorSession, std::less<>> sessions_;
};

}  // namespace kelvra
