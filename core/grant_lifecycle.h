#pragma once
// The life of a stored workspace grant (stage, activate, revoke) and the only
// ways the rest of the Core sees grants: lookups, the list, and admission of
// task work under an active grant.
//
// Every operation runs with the service-state lock held and takes the current
// time as an argument; none reads the clock. Activation and revocation happen
// only with an owner approval proof for the same action, grant and revision,
// consumed before anything changes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_broker.h"
#include "core/grant_store.h"
#include "guard/grant_validation.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"

namespace kelvra {

// Declared in this order; EXPIRED and the revoked flag are judged at view time.
enum class GrantViewState : std::uint8_t { kPending, kActive, kRevoked, kExpired };

// "PENDING", "ACTIVE", "REVOKED", "EXPIRED".
std::string_view grant_state_name(GrantViewState state);
nlohmann::json grant_state_to_json(GrantViewState state);

struct WorkspaceGrantView {
    std::string grantId;  // the record key (trimmed)
    GrantViewState state = GrantViewState::kPending;
    std::uint64_t revision = 1;
    std::uint64_t createdUnix = 0;
    std::uint64_t updatedUnix = 0;
    std::optional<std::uint64_t> activatedUnix;
    std::optional<std::uint64_t> revokedUnix;
    std::string canonicalRoot;  // as found when staged
    WorkspaceGrant grant;       // a deep copy
};

struct WorkspaceGrantList {
    std::uint32_t schemaVersion = 1;
    std::uint64_t generation = 0;
    std::vector<WorkspaceGrantView> records;  // ascending byte order of identifiers
};

// An active, unexpired, freshly validated grant at the revision the caller
// expected. Held in memory for one request only.
struct VerifiedActiveGrant {
    std::string grantId;  // trimmed
    std::uint64_t revision = 0;
    std::optional<std::uint64_t> expiresUnix;
    std::vector<std::string>
        allowedCapabilities;  // normalized: trimmed, lower-case, sorted, unique
    std::uint64_t verifiedUnix = 0;
    // The full validation result (canonical root, scopes) and, inside it,
    // the stored definition, for callers that build guard requests from it.
    ValidatedWorkspaceGrant validated;
};

inline constexpr const char* kGrantIdLengthText =
    "grantId must contain between 1 and 128 characters";
inline constexpr const char* kGrantNotFoundText = "workspace grant was not found";
inline constexpr const char* kGrantNotActiveText = "workspace grant is not active";

// What the Core tells apart when a stored grant is looked up or changed at an
// expected revision: a stale revision, a grant that is not active, a check
// the Core could not make for lack of descriptors, and every other refusal.
// The text is the same either way.
enum class GrantLookupErrorKind { kOther, kRevisionConflict, kNotActive, kOutOfDescriptors };
template <class T>
using GrantLookupResult = KindedResult<T, GrantLookupErrorKind>;

// Trimmed identifier of 1 to 128 bytes, or kGrantIdLengthText.
[[nodiscard]] TextResult<std::string> normalize_grant_id(std::string_view grant_id);

// "GRANT_REVISION_CONFLICT expected=<e> actual=<a>".
std::string grant_revision_conflict_text(std::uint64_t expected, std::uint64_t actual);

[[nodiscard]] TextResult<WorkspaceGrantView> stage_workspace_grant(GrantStore& store,
                                                                   WorkspaceGrant grant,
                                                                   std::uint64_t now);
[[nodiscard]] GrantLookupResult<WorkspaceGrantView> activate_stored_grant(
    GrantStore& store, std::string_view grant_id, std::uint64_t expected_revision,
    OwnerApprovalProof& proof, std::uint64_t now);
[[nodiscard]] GrantLookupResult<WorkspaceGrantView> revoke_stored_grant(
    GrantStore& store, std::string_view grant_id, std::uint64_t expected_revision,
    OwnerApprovalProof& proof, std::uint64_t now);

WorkspaceGrantView build_grant_view(const StoredWorkspaceGrant& record, std::uint64_t now);
// Nothing when no record has the identifier; an error text when the
// identifier is not acceptable. Judges neither state nor revision.
[[nodiscard]] TextResult<std::optional<WorkspaceGrantView>> find_workspace_grant(
    const GrantStore& store, std::string_view grant_id, std::uint64_t now);
WorkspaceGrantList list_workspace_grants(const GrantStore& store, std::uint64_t now);

[[nodiscard]] GrantLookupResult<VerifiedActiveGrant> get_active_workspace_grant(
    const GrantStore& store, std::string_view grant_id, std::uint64_t expected_revision,
    std::uint64_t now);

// Admits a task transition at `now` under the verified grant: the binding
// must name it exactly, it must not have expired, and every capability
// (normalized like the grant's) must be allowed. An empty list tests none.
[[nodiscard]] TextResult<void> check_grant_admits_task(const VerifiedActiveGrant& grant,
                                                       std::string_view bound_grant_id,
                                                       std::uint64_t bound_grant_revision,
                                                       std::span<const std::string> capabilities,
                                                       std::uint64_t now);

// Nine members, keys ascending, absent times as null.
nlohmann::json grant_view_to_json(const WorkspaceGrantView& view);
// `generation`, `records` (views in list order), `schemaVersion`.
nlohmann::json grant_list_to_json(const WorkspaceGrantList& list);

}  // namespace kelvra
