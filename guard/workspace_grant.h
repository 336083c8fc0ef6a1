#pragma once
// The workspace grant document: which folder automated work may use, which
// scopes inside it may be read or written, what is protected, which
// capabilities are allowed, until when, and whether it was revoked.
//
// The reader checks shape and types only; whether a grant is acceptable is
// `validate_workspace_grant`'s decision (grant_validation.h). Lists are kept
// exactly as received (order, duplicates, case, surrounding blanks).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra {

// Members in declared order, which is also the key order of the store form.
struct WorkspaceGrant {
    std::uint32_t schemaVersion = 1;
    std::string grantId;  // as received; stores and lookups trim it
    std::string root;     // a file-system path (bytes)
    std::optional<std::string> repositoryIdentity;
    std::vector<std::string> readablePaths;
    std::vector<std::string> writablePaths;
    std::vector<std::string> protectedPaths;
    std::vector<std::string> protectedBranches;
    std::vector<std::string> allowedCapabilities;
    std::optional<std::uint64_t> expiresUnix;
    bool revoked = false;

    bool operator==(const WorkspaceGrant&) const = default;
};

// Reads a grant from an object (by key; unknown keys skipped) or from an
// array of 3 to 11 values in declared order. Errors are the JSON reader's
// messages ("missing field `grantId`", "invalid type: ..., expected
// struct WorkspaceGrant", "invalid length 2, expected struct WorkspaceGrant
// with 11 elements").
[[nodiscard]] TextResult<WorkspaceGrant> parse_workspace_grant(const nlohmann::json& value);
[[nodiscard]] TextResult<WorkspaceGrant> parse_workspace_grant(const nlohmann::ordered_json& value);

// Store form: all eleven keys in declared order, absent optionals as null.
void write_workspace_grant(const WorkspaceGrant& grant, nlohmann::ordered_json& out);
nlohmann::ordered_json workspace_grant_to_store_value(const WorkspaceGrant& grant);

// Wire form: the same eleven members, keys in ascending byte order.
nlohmann::json workspace_grant_to_value(const WorkspaceGrant& grant);

WorkspaceGrant clone_workspace_grant(const WorkspaceGrant& grant);

}  // namespace kelvra
