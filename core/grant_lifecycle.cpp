/*
 * Moves stored workspace grants from pending to active to revoked, and answers what a grant
 * permits now. Each change follows one path: normalize the identifier, check the record, snapshot
 * it, edit the in-memory document, raise the record revision and store generation, commit, then
 * read the result back as a view. A failed commit puts the snapshot back. Activation and
 * revocation also consume an approval proof before the edit. For task work,
 * get_active_workspace_grant revalidates an active grant, and check_grant_admits_task then tests
 * the task's binding and capabilities against that result without touching the store.
 */
#include "core/grant_lifecycle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

nlohmann::json optional_to_json(const std::optional<std::uint64_t>& value) {
    // An absent value becomes an explicit null, so the key stays in the output and readers can
    // tell "not yet" from a time of 0.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The key must already be normalized, since the lookup is exact. The pointer leads into the store
// itself, so don't hold it across a change to the records.
const StoredWorkspaceGrant* find_record(const GrantStore& store, const std::string& key) {
    auto found = store.document.records.find(key);
    return found == store.document.records.end() ? nullptr : &found->second;
}

// What one change replaces: the record (absent for a new identifier) and
// the generation. Only the one record is copied, never the whole store.
struct RecordSnapshot {
    std::string key;
    std::optional<StoredWorkspaceGrant> record;
    std::uint64_t generation = 0;
};

// Must run before the first edit of the record or generation; taken later, it would hold the new
// values and a rollback would restore nothing.
RecordSnapshot snapshot_record(const GrantStore& store, const std::string& key) {
    RecordSnapshot snapshot{key, std::nullopt, store.document.generation};
    if (const auto found = store.document.records.find(key);
        found != store.document.records.end()) {
        snapshot.record = found->second;
    }
    return snapshot;
}

// Commits the changed document; on failure puts the snapshot back so memory
// again equals what the files held before the call. A success means the live
// file holds the change, whatever happened after its rename.
TextResult<void> commit_or_restore(GrantStore& store, RecordSnapshot snapshot,
                                   GrantCommit kind = GrantCommit::kChange) {
    // The caller has already edited the document, so this commits the store as it now stands in
    // memory.
    auto committed = commit_grant_store(store, kind);
    if (!committed) {
        // An empty record in the snapshot means the identifier was new, so undoing the change is
        // an erase. Otherwise the old record overwrites the edited one.
        if (snapshot.record) {
            store.document.records.insert_or_assign(snapshot.key, std::move(*snapshot.record));
        } else {
            store.document.records.erase(snapshot.key);
        }
        // The generation goes back with the record; otherwise a failed change would still look
        // like a new generation to anyone comparing numbers.
        store.document.generation = snapshot.generation;
        return std::unexpected(committed.error());
    }
    return {};
}

// Activation and revocation share the first three checks.
GrantLookupResult<std::string> checked_key_at_revision(const GrantStore& store,
                                                       std::string_view grant_id,
                                                       std::uint64_t expected_revision) {
    auto key = normalize_grant_id(grant_id);
    if (!key) return std::unexpected(key.error());
    const StoredWorkspaceGrant* record = find_record(store, *key);
    if (!record) return text_error(kGrantNotFoundText);
    // The revision must match exactly, so a caller acting on an older view is refused. If a grant
    // was restaged from revision 3 to 4, a request that expects 3 gets "expected=3 actual=4".
    if (record->revision != expected_revision) {
        return kinded_error(GrantLookupErrorKind::kRevisionConflict,
                            grant_revision_conflict_text(expected_revision, record->revision));
    }
    // Success proves that a record exists under the returned key. Callers rely on this when they
    // dereference find_record without a null check, so nothing may alter the store in between.
    return key;
}

// Builds the reply from the store rather than from the caller's local values. This runs after the
// commit, so an error here doesn't undo the change.
TextResult<WorkspaceGrantView> view_after_commit(const GrantStore& store, const std::string& key,
                                                 std::uint64_t now, const char* vanished_text) {
    auto view = find_workspace_grant(store, key, now);
    if (!view) return std::unexpected(view.error());
    if (!view->has_value()) return text_error(vanished_text);
    return std::move(**view);
}

// A grant check that failed for lack of descriptors says nothing of the
// grant: the caller answers it as the Core's own failure.
KindedError<GrantLookupErrorKind> lookup_error(KindedError<GrantCheckErrorKind> error) {
    const bool out_of_descriptors = error.kind == GrantCheckErrorKind::kOutOfDescriptors;
    return {
        out_of_descriptors ? GrantLookupErrorKind::kOutOfDescriptors : GrantLookupErrorKind::kOther,
        std::move(error.text)};
}

}  // namespace

std::string_view grant_state_name(GrantViewState state) {
    switch (state) {
        case GrantViewState::kPending:
            return "PENDING";
        case GrantViewState::kActive:
            return "ACTIVE";
        case GrantViewState::kRevoked:
            return "REVOKED";
        case GrantViewState::kExpired:
            return "EXPIRED";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, which lets
    // compilers warn when a new state lacks a name.
    return "PENDING";
}

nlohmann::json grant_state_to_json(GrantViewState state) {
    return std::string(grant_state_name(state));
}

TextResult<std::string> normalize_grant_id(std::string_view grant_id) {
    // Trimming comes before the length check, so outer spaces neither count nor make a different
    // key: " g1 " and "g1" name the same record, and an identifier of spaces alone is refused as
    // empty.
    std::string key = trim_unicode(grant_id);
    if (key.empty() || key.size() > kMaxGrantIdBytes) return text_error(kGrantIdLengthText);
    return key;
}

std::string grant_revision_conflict_text(std::uint64_t expected, std::uint64_t actual) {
    return "GRANT_REVISION_CONFLICT expected=" + std::to_string(expected) +
           " actual=" + std::to_string(actual);
}

WorkspaceGrantView build_grant_view(const StoredWorkspaceGrant& record, std::uint64_t now) {
    WorkspaceGrantView view;
    view.grantId = record.grantId;
    // Revocation is tested first, so a revoked grant still shows REVOKED after its expiry time.
    // Either the stored state or the flag inside the grant is enough.
    if (record.state == StoredGrantState::kRevoked || record.grant.revoked) {
        view.state = GrantViewState::kRevoked;
    } else if (record.grant.expiresUnix && now >= *record.grant.expiresUnix) {
        view.state = GrantViewState::kExpired;
    } else {
        view.state = record.state == StoredGrantState::kActive ? GrantViewState::kActive
                                                               : GrantViewState::kPending;
    }
    view.revision = record.revision;
    view.createdUnix = record.createdUnix;
    view.updatedUnix = record.updatedUnix;
    view.activatedUnix = record.activatedUnix;
    view.revokedUnix = record.revokedUnix;
    // This is the root recorded at staging; building a view doesn't look at the folder again.
    view.canonicalRoot = record.canonicalRootAtValidation;
    view.grant = clone_workspace_grant(record.grant);
    return view;
}

TextResult<std::optional<WorkspaceGrantView>> find_workspace_grant(const GrantStore& store,
                                                                   std::string_view grant_id,
                                                                   std::uint64_t now) {
    auto key = normalize_grant_id(grant_id);
    if (!key) return std::unexpected(key.error());
    const StoredWorkspaceGrant* record = find_record(store, *key);
    // An unknown identifier is a successful but empty result, unlike a malformed one, which is an
    // error.
    if (!record) return std::optional<WorkspaceGrantView>{};
    return std::optional<WorkspaceGrantView>{build_grant_view(*record, now)};
}

WorkspaceGrantList list_workspace_grants(const GrantStore& store, std::uint64_t now) {
    WorkspaceGrantList list;
    list.schemaVersion = store.document.schemaVersion;
    list.generation = store.document.generation;
    list.records.reserve(store.document.records.size());
    for (const auto& [key, record] : store.document.records)
        list.records.push_back(build_grant_view(record, now));
    return list;
}

TextResult<WorkspaceGrantView> stage_workspace_grant(GrantStore& store, WorkspaceGrant grant,
                                                     std::uint64_t now) {
    // Staging never revokes: revocation needs the owner's approval.
    grant.revoked = false;
    auto validated = validate_workspace_grant(grant, now, *store.env);
    if (!validated) return text_error(std::move(validated.error().text));
    auto key = normalize_grant_id(grant.grantId);
    if (!key) return std::unexpected(key.error());

    const StoredWorkspaceGrant* existing = find_record(store, *key);
    // The limit applies only to new identifiers, so a full store can still restage a pending
    // grant. Revoked records stay in the map and count towards it.
    if (!existing && store.document.records.size() >= kGrantStoreMaxRecords) {
        return text_error("grant store reached the 256-record safety limit");
    }
    StoredWorkspaceGrant record;
    if (existing) {
        // Only a pending record may be replaced. Overwriting an active one would change its terms
        // without the approval that activation demands.
        if (existing->state == StoredGrantState::kActive) {
            return text_error("an active grant cannot be overwritten; revoke it first");
        }
        if (existing->state == StoredGrantState::kRevoked)
            return text_error("a revoked grant identifier cannot be reused");
        // Restaging continues the old numbering and keeps the creation time: a pending grant at
        // revision 3 becomes 4. An approval given for revision 3 therefore can't activate the new
        // terms.
        record.revision = sat::increment(existing->revision);
        record.createdUnix = existing->createdUnix;
    } else {
        record.revision = 1;
        record.createdUnix = now;
    }
    record.schemaVersion = 1;
    record.grantId = *key;
    record.state = StoredGrantState::kPending;
    // A clock stepped back must not give a record the store would refuse.
    record.updatedUnix = std::max(now, record.createdUnix);
    record.canonicalRootAtValidation = validated->canonicalRoot;
    // Moved last, because validation and the key lookup above still read the grant.
    record.grant = std::move(grant);

    RecordSnapshot snapshot = snapshot_record(store, *key);
    store.document.records.insert_or_assign(*key, std::move(record));
    store.document.generation = sat::increment(store.document.generation);
    if (auto committed = commit_or_restore(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    return view_after_commit(store, *key, now, "staged grant disappeared after commit");
}

GrantLookupResult<WorkspaceGrantView> activate_stored_grant(GrantStore& store,
                                                            std::string_view grant_id,
                                                            std::uint64_t expected_revision,
                                                            OwnerApprovalProof& proof,
                                                            std::uint64_t now) {
    auto key = checked_key_at_revision(store, grant_id, expected_revision);
    if (!key) return std::unexpected(key.error());
    const StoredWorkspaceGrant& record = *find_record(store, *key);
    // Revoked is final, so it is reported ahead of expiry. Expiry in turn precedes the
    // already-active test, so an active grant past its time is answered as expired.
    if (record.state == StoredGrantState::kRevoked || record.grant.revoked) {
        return text_error("workspace grant is revoked");
    }
    if (record.grant.expiresUnix && now >= *record.grant.expiresUnix)
        return text_error("workspace grant is expired");
    if (record.state == StoredGrantState::kActive)
        return text_error("workspace grant is already active");
    // The folder may have gone since staging; an approval must not bring a
    // grant to life that no longer holds.
    if (auto validated = validate_workspace_grant(record.grant, now, *store.env); !validated) {
        return std::unexpected(lookup_error(std::move(validated.error())));
    }
    // The last check before the change, so a request refused above leaves the proof unconsumed.
    // The proof is bound to this action, key and revision. A commit that fails later restores the
    // record but doesn't give the proof back.
    if (auto consumed = consume_grant_approval_proof(proof, ApprovalAction::kGrantActivate, *key,
                                                     expected_revision, now);
        !consumed) {
        return std::unexpected(consumed.error());
    }

    RecordSnapshot snapshot = snapshot_record(store, *key);
    // This is the same record that was checked above, now writable. The snapshot holds a separate
    // copy, so these edits don't reach it.
    StoredWorkspaceGrant& changed = store.document.records.at(*key);
    changed.state = StoredGrantState::kActive;
    changed.activatedUnix = now;
    changed.updatedUnix = std::max(now, changed.createdUnix);
    // Activation is itself a new revision: a grant approved at 4 becomes active at 5, and later
    // lookups and revocation must expect 5.
    changed.revision = sat::increment(changed.revision);
    store.document.generation = sat::increment(store.document.generation);
    if (auto committed = commit_or_restore(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    return view_after_commit(store, *key, now, "activated grant disappeared after commit");
}

GrantLookupResult<WorkspaceGrantView> revoke_stored_grant(GrantStore& store,
                                                          std::string_view grant_id,
                                                          std::uint64_t expected_revision,
                                                          OwnerApprovalProof& proof,
                                                          std::uint64_t now) {
    // No state is required beyond not yet revoked, so a pending grant can be revoked as well as an
    // active one.
    auto key = checked_key_at_revision(store, grant_id, expected_revision);
    if (!key) return std::unexpected(key.error());
    const StoredWorkspaceGrant& record = *find_record(store, *key);
    if (record.state == StoredGrantState::kRevoked || record.grant.revoked) {
        return text_error("workspace grant is already revoked");
    }
    // Neither expiry nor validity stops a revocation: taking access away is
    // always allowed.
    if (auto consumed = consume_grant_approval_proof(proof, ApprovalAction::kGrantRevoke, *key,
                                                     expected_revision, now);
        !consumed) {
        return std::unexpected(consumed.error());
    }

    RecordSnapshot snapshot = snapshot_record(store, *key);
    StoredWorkspaceGrant& changed = store.document.records.at(*key);
    changed.state = StoredGrantState::kRevoked;
    // The state and the flag are set together, because the checks in this code treat either one as
    // revoked.
    changed.grant.revoked = true;
    changed.revokedUnix = now;
    changed.updatedUnix = std::max(now, changed.createdUnix);
    changed.revision = sat::increment(changed.revision);
    store.document.generation = sat::increment(store.document.generation);
    if (auto committed = commit_or_restore(store, std::move(snapshot), GrantCommit::kRevocation);
        !committed) {
        return std::unexpected(committed.error());
    }
    return view_after_commit(store, *key, now, "revoked grant disappeared after commit");
}

GrantLookupResult<VerifiedActiveGrant> get_active_workspace_grant(const GrantStore& store,
                                                                  std::string_view grant_id,
                                                                  std::uint64_t expected_revision,
                                                                  std::uint64_t now) {
    auto key = checked_key_at_revision(store, grant_id, expected_revision);
    if (!key) return std::unexpected(key.error());
    const StoredWorkspaceGrant& record = *find_record(store, *key);
    // Pending, revoked and expired all give the same kNotActive answer. These stored facts are
    // tested before the validation below, which consults the environment.
    if (record.state != StoredGrantState::kActive || record.grant.revoked ||
        (record.grant.expiresUnix && now >= *record.grant.expiresUnix)) {
        return kinded_error(GrantLookupErrorKind::kNotActive, kGrantNotActiveText);
    }
    // Validated again at each use, since what held at staging or activation may have changed
    // since. The result describes the grant as of this call.
    auto validated = validate_workspace_grant(record.grant, now, *store.env);
    if (!validated) return std::unexpected(lookup_error(std::move(validated.error())));
    VerifiedActiveGrant verified;
    verified.grantId = *key;
    verified.revision = record.revision;
    // The expiry and capabilities are copied out before the whole result is moved into the last
    // field; moving first would leave them empty or unspecified.
    verified.expiresUnix = validated->expiresUnix;
    verified.allowedCapabilities = validated->allowedCapabilities;
    verified.verifiedUnix = now;
    verified.validated = std::move(*validated);
    return verified;
}

TextResult<void> check_grant_admits_task(const VerifiedActiveGrant& grant,
                                         std::string_view bound_grant_id,
                                         std::uint64_t bound_grant_revision,
                                         std::span<const std::string> capabilities,
                                         std::uint64_t now) {
    // The bound identifier is compared as given, without trimming, so " g1" doesn't match "g1".
    // Any later revision of the grant also breaks the binding.
    if (bound_grant_id != grant.grantId || bound_grant_revision != grant.revision) {
        return text_error("verified active grant does not match the task grant binding");
    }
    // Judged again because `now` may be later than the time of verification.
    if (grant.expiresUnix && now >= *grant.expiresUnix) {
        return text_error("verified active grant expired before task transition admission");
    }
    for (const auto& capability : capabilities) {
        // Given the same form as the allowed list before an exact comparison: " Read " is looked
        // up as "read". The first capability not found ends the check and is named in the error.
        const std::string normalized = ascii_lower(trim_unicode(capability));
        if (std::find(grant.allowedCapabilities.begin(), grant.allowedCapabilities.end(),
                      normalized) == grant.allowedCapabilities.end()) {
            return text_error("verified active grant does not admit task capability: " +
                              normalized);
        }
    }
    return {};
}

nlohmann::json grant_view_to_json(const WorkspaceGrantView& view) {
    nlohmann::json out = nlohmann::json::object();
    out["activatedUnix"] = optional_to_json(view.activatedUnix);
    // The JSON library throws by default when it serializes invalid UTF-8, and a path may hold
    // arbitrary bytes, so text is made valid first.
    out["canonicalRoot"] = to_valid_utf8(view.canonicalRoot);
    out["createdUnix"] = view.createdUnix;
    out["grant"] = workspace_grant_to_value(view.grant);
    out["grantId"] = to_valid_utf8(view.grantId);
    out["revision"] = view.revision;
    out["revokedUnix"] = optional_to_json(view.revokedUnix);
    out["state"] = grant_state_to_json(view.state);
    out["updatedUnix"] = view.updatedUnix;
    return out;
}

nlohmann::json grant_list_to_json(const WorkspaceGrantList& list) {
    // Starting from an explicit array makes an empty store give [] rather than null.
    nlohmann::json records = nlohmann::json::array();
    for (const auto& view : list.records) records.push_back(grant_view_to_json(view));
    nlohmann::json out = nlohmann::json::object();
    out["generation"] = list.generation;
    out["records"] = std::move(records);
    out["schemaVersion"] = list.schemaVersion;
    return out;
}

}  // namespace kelvra
