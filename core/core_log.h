#pragma once
// The Core's plain-text operations log `logs/core.log`: one line per event,
// "<unix seconds>\t<TAG>\t<message>\n". Logging never fails the caller.
//
// Tags written by the Core:
//   CORE_STARTED           "pid={} port={} recovery={}"
//   CORE_STOPPED           "clean authenticated shutdown"
//   CORE_FATAL             the error that ended the service run
//   PORT_RECOVERY          "selected fallback port {}"
//   RECOVERY               "stale owner lock removed"; a store's backup name held by
//                          something other than a regular file, moved aside
//   CRASH_RECOVERY         "count={}"
//   AUTH_DENIED            "method={}", with " refusals={}" when the line stands
//                          for more than one (at most one line a second); at the
//                          clean stop "refusals={}" for those not logged yet
//   SHUTDOWN_REQUESTED     "authenticated local client"; "signal {}" for SIGINT,
//                          SIGTERM or SIGHUP
//   CONFIG_UPDATED         "non-secret Core configuration changed"
//   OWNER_APPROVED_GRANT_MUTATION "revision={}"
//   GRANT_STAGED           "grantId={} revision={}"
//   TASK_CREATED / TASK_UPDATED / TASK_CANCEL_REQUESTED "taskId={} revision={}"
//   AUDIT_WRITE_FAILED     one of the kAuditWriteFailed* messages below
//   AUDIT_RECOVERY         an unfinished journal line cut and kept, or a stale size note removed
//   AUDIT_SEALED           a full journal sealed beside the live one by the start
//   AUDIT_RESERVE          refused authentications no longer journaled (once a run)
//   STORE_WRITE_INCOMPLETE what a committed store write could not finish
//   GIT_READ_FENCE         at start: "on (Landlock ABI {})", or "off: {why}; ..."
//                          where the kernel refuses Landlock to the Core

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/env.h"

namespace kelvra {

inline constexpr std::string_view kTagCoreStarted = "CORE_STARTED";
inline constexpr std::string_view kTagCoreStopped = "CORE_STOPPED";
inline constexpr std::string_view kTagCoreFatal = "CORE_FATAL";
inline constexpr std::string_view kTagPortRecovery = "PORT_RECOVERY";
inline constexpr std::string_view kTagRecovery = "RECOVERY";
inline constexpr std::string_view kTagCrashRecovery = "CRASH_RECOVERY";
inline constexpr std::string_view kTagAuthDenied = "AUTH_DENIED";
inline constexpr std::string_view kTagAuditWriteFailed = "AUDIT_WRITE_FAILED";
inline constexpr std::string_view kTagShutdownRequested = "SHUTDOWN_REQUESTED";
inline constexpr std::string_view kTagConfigUpdated = "CONFIG_UPDATED";
inline constexpr std::string_view kTagOwnerApprovedGrantMutation = "OWNER_APPROVED_GRANT_MUTATION";
inline constexpr std::string_view kTagGrantStaged = "GRANT_STAGED";
inline constexpr std::string_view kTagTaskCreated = "TASK_CREATED";
inline constexpr std::string_view kTagTaskUpdated = "TASK_UPDATED";
inline constexpr std::string_view kTagTaskCancelRequested = "TASK_CANCEL_REQUESTED";
// A durable write that took effect but could not do everything (a folder
// flush after the rename, a backup a revocation went ahead without).
inline constexpr std::string_view kTagStoreWrite = "STORE_WRITE_INCOMPLETE";
inline constexpr std::string_view kTagGitReadFence = "GIT_READ_FENCE";

inline constexpr std::string_view kAuditWriteFailedAuth = "while recording denied authentication";
inline constexpr std::string_view kAuditWriteFailedInvalidGuard =
    "while recording invalid guard request";
inline constexpr std::string_view kAuditWriteFailedGuard = "while recording guard decision";
inline constexpr std::string_view kAuditWriteFailedApproval =
    "while recording rejected owner approval";
inline constexpr std::string_view kAuditWriteFailedTaskDenied =
    "while recording denied task lifecycle transition";
inline constexpr std::string_view kAuditWriteFailedTaskCommitted =
    "after committed task lifecycle transition";
inline constexpr std::string_view kAuditWriteFailedRestoreCommitted =
    "after committed checkpoint restore transaction";
inline constexpr std::string_view kAuditWriteFailedRestoreFailed =
    "while recording failed checkpoint restore transaction";

// An outside value (a method name, an identifier as received) is cut to this
// many bytes before it goes into a log line, and a whole message to the
// second figure, so a request cannot grow the log by more than a line's worth.
inline constexpr std::size_t kLogValueMaxBytes = 256;
inline constexpr std::size_t kLogMessageMaxBytes = 4096;

// The value, or its first bytes (never splitting a UTF-8 sequence) followed
// by "...(<n> bytes)" with its whole length.
std::string log_value(std::string_view value, std::size_t max_bytes = kLogValueMaxBytes);

// AUTH_DENIED's message: "method=<method as a log value>", followed by
// " refusals=<n>" when the line stands for more than one refusal.
std::string denied_log_message(std::string_view method, uint64_t refusals);

// The Env's whole Unix seconds; 0 when its clock stands before 1970.
uint64_t now_unix(Env& env);

// The line "<now>\t<tag>\t<message>\n" with each CR and LF of the message
// turned into one blank (tabs stay) and the message cut to
// kLogMessageMaxBytes. Exposed for tests.
std::string format_log_line(uint64_t now, std::string_view tag, std::string_view message);

// Appends one line to the Core log in a single write on a file opened for
// appending, so concurrent lines never interleave. Any failure is swallowed.
// Safe from any thread.
void log_event(Env& env, std::string_view tag, std::string_view message);
// The same with a time the caller already read (a request's one reading).
void log_event_at(Env& env, uint64_t now, std::string_view tag, std::string_view message);

// For a WriteNote of durable writes (bound to an Env): logs the text as
// STORE_WRITE_INCOMPLETE.
void log_store_write_note(Env& env, const std::string& text);
// For a WriteNote of what a durable write repaired on its way: logs it as
// RECOVERY.
void log_store_repair_note(Env& env, const std::string& text);

// At start: when `core.log` has reached logMaxMiB (saturating), replaces
// `core.log.1` with it. Never fails.
void rotate_core_log(uint64_t log_max_mib, Env& env);

}  // namespace kelvra
