/*
 * Grants, checks, renews and ends short leases kept in one in-memory map keyed by task identifier,
 * and turns their views into JSON. The registry operations first check the plain arguments, then
 * prune lapsed entries, and only then look at the map, so a lapsed lease answers as not found, not
 * as a mismatch. After a claim, the later calls reach their entry through owned(), which compares
 * the session identifier; heartbeat() does so by way of verify(). Nothing here takes a lock, so
 * calls on one registry must be serialized by the caller.
 */
#include "executor/executor_session.h"

#include <limits>

#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// Plain range tests do not depend on the locale, and a byte above 0x7F fails them whether char is
// signed or not.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only A to F change, so the parser can run this over a whole hyphenated string and leave its
// digits and hyphens alone.
char lower_hex(char c) {
    return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The 36-character form with hyphens after digits 8, 12, 16 and 20.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each place counts the hyphens before it: 12 digits and one hyphen give index 13, 16 and
        // two give 18, 20 and three give 23.
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

bool is_simple_uuid(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

// Any code point U+0000-U+001F or U+007F-U+009F, read from UTF-8 bytes.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // In UTF-8 these values occur only as whole one-byte characters, so no part of a longer
        // sequence can match.
        if (byte < 0x20 || byte == 0x7F) return true;
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. Other characters that begin with C2,
        // such as C2 A0 (no-break space), pass.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Times and revisions stop at the largest value instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The test subtracts because a + b would already have wrapped. With b = 15 and a = max - 5, a
    // exceeds max - 15 and the answer is max.
    return a > max - b ? max : a + b;
}

}  // namespace

ExecutorSessionView session_view(const ExecutorSession& session) {
    // The fields are filled by position and four of them share one type, so a changed order in
    // ExecutorSessionView would still compile and swap values silently.
    return ExecutorSessionView{session.taskId, session.taskRevision, session.acquiredUnix,
                               session.lastHeartbeatUnix, session.expiresUnix};
}

nlohmann::json session_to_value(const ExecutorSessionView& view) {
    nlohmann::json out = nlohmann::json::object();
    out["acquiredUnix"] = view.acquiredUnix;
    out["expiresUnix"] = view.expiresUnix;
    out["lastHeartbeatUnix"] = view.lastHeartbeatUnix;
    // The task identifier check does not test for well-formed UTF-8, and nlohmann::json by default
    // throws on ill-formed strings when it is dumped.
    out["taskId"] = to_valid_utf8(view.taskId);
    out["taskRevision"] = view.taskRevision;
    return out;
}

nlohmann::json session_policy_to_value() {
    nlohmann::json out = nlohmann::json::object();
    // These two come from the constants that claim() enforces, so the description follows any
    // change to them; the other values are literals to be kept true by hand.
    out["leaseSeconds"] = kSessionLeaseSeconds;
    out["maxActiveSessions"] = kMaxActiveSessions;
    out["memoryOnly"] = true;
    out["schemaVersion"] = 1;
    out["shellExecutionExposed"] = false;
    out["singleOwnerPerTask"] = true;
    out["taskExecutionExposed"] = false;
    out["toolExecutionExposed"] = false;
    return out;
}

nlohmann::json session_cancel_observation_to_value(const SessionCancelObservation& observation) {
    nlohmann::json out = nlohmann::json::object();
    out["cancelRequested"] = observation.cancelRequested;
    // Without a time the key stays and holds null. Both branches are wrapped in json to give the
    // conditional one type.
    out["cancelRequestedUnix"] = observation.cancelRequestedUnix
                                     ? nlohmann::json(*observation.cancelRequestedUnix)
                                     : nlohmann::json(nullptr);
    out["durableTaskRevision"] = observation.durableTaskRevision;
    out["sessionTaskRevision"] = observation.sessionTaskRevision;
    out["taskId"] = to_valid_utf8(observation.taskId);
    return out;
}

TextResult<std::string> parse_executor_session_id(std::string_view text) {
    std::string_view hyphenated;
    // Declared outside the branch that fills it, because `hyphenated` may point into it until the
    // copy below.
    std::string joined;
    if (is_simple_uuid(text)) {
        joined.reserve(36);
        for (std::size_t i = 0; i < 32; ++i) {
            // The hyphen goes in before digit i, so the places are counted in digits, not in
            // output characters: 32 digits and 4 hyphens make the reserved 36.
            if (i == 8 || i == 12 || i == 16 || i == 20) joined.push_back('-');
            joined.push_back(text[i]);
        }
        hyphenated = joined;
    } else if (is_hyphenated_uuid(text)) {
        hyphenated = text;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}' &&
               is_hyphenated_uuid(text.substr(1, 36))) {
        hyphenated = text.substr(1, 36);
    } else if (text.size() == 45 && text.starts_with("urn:uuid:") &&
               is_hyphenated_uuid(text.substr(9))) {
        hyphenated = text.substr(9);
    } else {
        return text_error(kInvalidSessionIdentityText);
    }
    // One spelling matters because owned() compares identifiers byte for byte; the same UUID in
    // capitals would otherwise be refused as another owner's.
    std::string out(hyphenated);
    for (char& c : out) c = lower_hex(c);
    return out;
}

TextResult<void> check_session_task_id(std::string_view task_id) {
    // The limit counts bytes, not characters: 200 bytes hold only 100 two-byte letters.
    if (task_id.empty() || task_id.size() > kMaxSessionTaskIdBytes ||
        trim_unicode(task_id) != task_id || has_control_character(task_id)) {
        return text_error(kInvalidSessionTaskIdText);
    }
    return {};
}

TextResult<void> check_session_request(std::string_view task_id, std::uint64_t task_revision,
                                       std::uint64_t now) {
    // The order decides which text is answered when several arguments are bad: task identifier,
    // then revision, then time.
    if (auto checked = check_session_task_id(task_id); !checked) return checked;
    if (task_revision == 0) return text_error(kSessionRevisionZeroText);
    if (now == 0) return text_error(kSessionTimeZeroText);
    return {};
}

TextResult<void> ExecutorSessionRegistry::prune_expired(std::uint64_t now) {
    if (now == 0) return text_error(kSessionTimeZeroText);
    // std::map visits in key order, which is the identifiers' byte order.
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expiresUnix <= now; });
    return {};
}

SessionResult<ExecutorSession> ExecutorSessionRegistry::claim(
    const SessionClaimAdmission& admission, std::uint64_t now,
    std::optional<std::string> session_id) {
    // With a window of 100 to 110, times 100 to 109 pass and 110 is stale.
    if (!(admission.issuedUnix <= now && now < admission.expiresUnix)) {
        return text_error(kSessionAdmissionStaleText);
    }
    if (auto checked = check_session_request(admission.taskId, admission.taskRevision, now);
        !checked) {
        return std::unexpected(checked.error());
    }
    // Pruning comes before both tests below, or a lapsed session would still block its task and
    // fill one of the places.
    if (auto pruned = prune_expired(now); !pruned) return std::unexpected(pruned.error());
    // A live session refuses a second claim even from its own holder; a lease is extended by
    // heartbeat() only.
    if (sessions_.contains(admission.taskId))
        return kinded_error(SessionErrorKind::kOwned, kSessionOwnedText);
    if (sessions_.size() >= kMaxActiveSessions)
        return kinded_error(SessionErrorKind::kLimitReached, kSessionLimitText);
    // Drawn after the refusals, and before the map is touched, so a failed draw leaves no entry
    // behind.
    if (!session_id) {
        auto fresh = new_uuid_v4_hyphenated();
        if (!fresh) return text_error("cannot create executor session identity: " + fresh.error());
        session_id = std::move(*fresh);
    }
    ExecutorSession session;
    session.sessionId = std::move(*session_id);
    session.taskId = admission.taskId;
    session.taskRevision = admission.taskRevision;
    session.acquiredUnix = now;
    session.lastHeartbeatUnix = now;
    session.expiresUnix = add_saturating(now, kSessionLeaseSeconds);
    // A copy is stored because the session is also the answer. The key cannot be present already,
    // as contains() ruled it out.
    sessions_.emplace(session.taskId, session);
    return session;
}

// Does not look at the expiry, so callers prune first. The pointer leads into the map's own entry
// and is valid until that entry is erased.
SessionResult<ExecutorSession*> ExecutorSessionRegistry::owned(std::string_view task_id,
                                                               std::string_view session_id) {
    auto found = sessions_.find(task_id);
    if (found == sessions_.end())
        return kinded_error(SessionErrorKind::kNotFound, kSessionNotFoundText);
    // The identifier is a bearer secret: compare it without an early exit.
    if (!constant_time_equal(found->second.sessionId, session_id)) {
        return kinded_error(SessionErrorKind::kOwnerMismatch, kSessionOwnerMismatchText);
    }
    return &found->second;
}

SessionResult<ExecutorSessionView> ExecutorSessionRegistry::verify(std::string_view task_id,
                                                                   std::uint64_t task_revision,
                                                                   std::string_view session_id,
                                                                   std::uint64_t now) {
    if (auto checked = check_session_request(task_id, task_revision, now); !checked) {
        return std::unexpected(checked.error());
    }
    if (auto pruned = prune_expired(now); !pruned) return std::unexpected(pruned.error());
    auto session = owned(task_id, session_id);
    if (!session) return std::unexpected(session.error());
    // Compared after ownership, so a caller with the wrong identifier gets the owner mismatch
    // whatever revision it names.
    if ((*session)->taskRevision != task_revision)
        return kinded_error(SessionErrorKind::kTaskRevisionMismatch, kSessionRevisionMismatchText);
    return session_view(**session);
}

SessionResult<ExecutorSessionView> ExecutorSessionRegistry::heartbeat(std::string_view task_id,
                                                                      std::uint64_t task_revision,
                                                                      std::string_view session_id,
                                                                      std::uint64_t now) {
    if (auto verified = verify(task_id, task_revision, session_id, now); !verified) {
        return verified;
    }
    // The lookup needs no check for a missing entry: verify() has just found this task, and
    // nothing in between erases it.
    ExecutorSession& session = sessions_.find(task_id)->second;
    // An earlier time would shorten the lease: after a heartbeat at 100 (expiry 115), one at 95
    // would set 110. An equal time is accepted.
    if (now < session.lastHeartbeatUnix) return text_error(kSessionTimeRegressionText);
    session.lastHeartbeatUnix = now;
    session.expiresUnix = add_saturating(now, kSessionLeaseSeconds);
    return session_view(session);
}

// Takes no task revision, so the holder can let go whatever revision the session was claimed at.
SessionResult<ExecutorSessionView> ExecutorSessionRegistry::release(std::string_view task_id,
                                                                    std::string_view session_id,
                                                                    std::uint64_t now) {
    if (auto checked = check_session_task_id(task_id); !checked) {
        return std::unexpected(checked.error());
    }
    if (now == 0) return text_error(kSessionTimeZeroText);
    if (auto pruned = prune_expired(now); !pruned) return std::unexpected(pruned.error());
    auto session = owned(task_id, session_id);
    if (!session) return std::unexpected(session.error());
    // Copied before the erase, which destroys the entry that `session` points to.
    ExecutorSessionView view = session_view(**session);
    sessions_.erase(sessions_.find(task_id));
    return view;
}

// Compares the task snapshot with the session and does not extend the lease.
SessionResult<SessionCancelObservation> ExecutorSessionRegistry::observe_cancel(
    const SessionTaskSnapshot& task, std::string_view session_id, std::uint64_t now) {
    if (auto checked = check_session_task_id(task.taskId); !checked) {
        return std::unexpected(checked.error());
    }
    if (now == 0) return text_error(kSessionTimeZeroText);
    if (auto pruned = prune_expired(now); !pruned) return std::unexpected(pruned.error());
    auto session = owned(task.taskId, session_id);
    if (!session) return std::unexpected(session.error());
    const std::uint64_t s = (*session)->taskRevision;
    const std::uint64_t d = task.revision;
    bool cancel_requested = false;
    // For a session claimed at revision 7, the accepted pairs are ready at 7, running at 8, and
    // cancel requested at 8 or 9 with a time set.
    if (task.phase == SessionTaskPhase::kReady && d == s) {
        cancel_requested = false;
    } else if (task.phase == SessionTaskPhase::kRunning && d == add_saturating(s, 1)) {
        cancel_requested = false;
    } else if (task.phase == SessionTaskPhase::kCancelRequested &&
               (d == add_saturating(s, 1) || d == add_saturating(s, 2)) &&
               task.cancelRequestedUnix.has_value()) {
        cancel_requested = true;
    } else {
        // Whatever else arrives ends here, such as phase kOther, a ready task whose revision moved
        // on, or a cancel request without its time.
        return kinded_error(SessionErrorKind::kDurableStateMismatch, kSessionDurableMismatchText);
    }
    return SessionCancelObservation{task.taskId, s, d, cancel_requested, task.cancelRequestedUnix};
}

}  // namespace kelvra
