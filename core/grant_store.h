#pragma once
// The grant store: every staged, active and revoked workspace grant of the
// owner in one document, guard/workspace-grants.json, held whole in memory
// and rewritten through the staged writer after every change.
//
// Durability order of a commit: the staged file is flushed, the live file
// gets its ".bak" name (a failed backup stops the commit before the live file
// is touched, except for a revocation; anything but a regular file at that
// name is moved aside first and logged), the staged file is renamed over the
// live one and the folder flushed, so an approved revocation cannot come back
// after a power cut. Once the rename succeeded the change stands; a failed
// folder flush after it is logged. Every state a crash can leave is repaired
// by the next opening.
//
// Used only under the service-state lock; no lock of its own.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"
#include "protocol/record_texts.h"

namespace kelvra {

inline constexpr std::uint64_t kGrantStoreMaxBytes = 4194304;  // 4 MiB
inline constexpr std::size_t kGrantStoreMaxRecords = 256;

enum class StoredGrantState : std::uint8_t { kPending, kActive, kRevoked };

// "PENDING", "ACTIVE", "REVOKED".
std::string_view stored_grant_state_name(StoredGrantState state);
std::optional<StoredGrantState> parse_stored_grant_state(std::string_view text);

// Members in declared order, which is also the key order of the file.
struct StoredWorkspaceGrant {
    std::uint32_t schemaVersion = 1;
    std::string grantId;  // equal to the record key (trimmed)
    StoredGrantState state = StoredGrantState::kPending;
    std::uint64_t revision = 1;
    std::uint64_t createdUnix = 0;
    std::uint64_t updatedUnix = 0;
    std::optional<std::uint64_t> activatedUnix;
    std::optional<std::uint64_t> revokedUnix;
    std::string canonicalRootAtValidation;
    WorkspaceGrant grant;  // as staged; its grantId untrimmed

    bool operator==(const StoredWorkspaceGrant&) const = default;
};

struct GrantStoreDocument {
    std::uint32_t schemaVersion = 1;
    std::uint64_t generation = 0;
    std::map<std::string, StoredWorkspaceGrant> records;  // by the key's bytes

    bool operator==(const GrantStoreDocument&) const = default;
};

// The records a commit wrote, with their texts, so the next commit validates
// and serialises only the records that changed.
class GrantRecordTexts {
  public:
    // `validate_grant_store`'s answer for `document` and, when it passes,
    // the file form, byte for byte `serialize_grant_store`'s.
    [[nodiscard]] TextResult<std::string> validated_text(const GrantStoreDocument& document);

  private:
    RecordTexts<StoredWorkspaceGrant> texts_;
};

struct GrantStore {
    std::string path;  // the live file
    GrantStoreDocument document;
    // The seam every commit goes through, supplied by whoever builds the store
    // (open_grant_store passes its own): a store without one cannot commit.
    Env* env = nullptr;
    // Derived from `document` alone; a commit refreshes it without changing
    // what the store holds.
    mutable GrantRecordTexts record_texts;
};

struct LoadedGrantStore {
    GrantStoreDocument document;
    bool migrated = false;
};

// Opens (and on first start creates) the store at `path`: recovers a staged
// file left by an interrupted commit, migrates an older form into pending
// records, validates, and deletes a leftover staged file beside a live one.
[[nodiscard]] TextResult<GrantStore> open_grant_store(const std::string& path,
                                                      std::uint64_t now_unix, Env& env);

[[nodiscard]] TextResult<LoadedGrantStore> load_grant_store(const nlohmann::json& value,
                                                            std::uint64_t now_unix, Env& env);
[[nodiscard]] TextResult<void> validate_grant_store(const GrantStoreDocument& document);
[[nodiscard]] TextResult<void> recover_pending_grant_store(const std::string& path, Env& env);

enum class GrantCommit {
    kChange,      // a failed backup stops the commit
    kRevocation,  // goes ahead without a backup, which is logged
};

// Writes the in-memory document durably. Never changes memory: on failure the
// caller puts back its own snapshot. A success means the new document is the
// live file.
[[nodiscard]] TextResult<void> commit_grant_store(const GrantStore& store,
                                                  GrantCommit kind = GrantCommit::kChange);

// The file form: two-space indentation, no final line end.
std::string serialize_grant_store(const GrantStoreDocument& document);

}  // namespace kelvra
