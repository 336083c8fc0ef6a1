/*
 * Turns JSON into a WorkspaceGrant and back. An object is matched by key and an array by position,
 * but both end in the same per-member reader, so a member's type rules do not depend on the form.
 * Reading stops at the first bad member and answers its message instead of a partly filled grant.
 * Both writers share one template, and the JSON type they pass decides the key order.
 */
#include "guard/workspace_grant.h"

#include <array>
#include <string_view>

#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using nlohmann::json;
namespace jr = json_read;

constexpr std::string_view kStructName = "struct WorkspaceGrant";

// Member positions in declared order (array form and store form).
enum Member : std::size_t {
    // Each value is both the index into kKeys and the element position in the array form, so
    // reordering these changes which grants the array form can express. kMemberCount also serves
    // as the "no such key" mark in read_object.
    kSchemaVersion,
    kGrantId,
    kRoot,
    kRepositoryIdentity,
    kReadablePaths,
    kWritablePaths,
    kProtectedPaths,
    kProtectedBranches,
    kAllowedCapabilities,
    kExpiresUnix,
    kRevoked,
    kMemberCount,
};

// Must stay in step with Member, entry for entry. The writer spells the same keys out itself in
// fill, so a renamed key has to change in both places.
constexpr std::array<std::string_view, kMemberCount> kKeys = {
    "schemaVersion",       "grantId",       "root",           "repositoryIdentity",
    "readablePaths",       "writablePaths", "protectedPaths", "protectedBranches",
    "allowedCapabilities", "expiresUnix",   "revoked",
};

// Answers null for a position that holds no list. read_member dereferences the result unchecked,
// which works because it handles each non-list position in a case of its own; a new non-list
// member needs such a case too.
std::vector<std::string>* list_member(WorkspaceGrant& grant, std::size_t member) {
    switch (member) {
        case kReadablePaths:
            return &grant.readablePaths;
        case kWritablePaths:
            return &grant.writablePaths;
        case kProtectedPaths:
            return &grant.protectedPaths;
        case kProtectedBranches:
            return &grant.protectedBranches;
        case kAllowedCapabilities:
            return &grant.allowedCapabilities;
        default:
            return nullptr;
    }
}

// Reads one member value into the grant; answers the reader's message.
[[nodiscard]] TextResult<void> read_member(WorkspaceGrant& grant, std::size_t member,
                                           const json& value) {
    // Each case checks its reader's answer before assigning, so a refused value leaves the member
    // as it was.
    switch (member) {
        case kSchemaVersion: {
            auto n = jr::read_unsigned(value, UINT32_MAX, "u32");
            if (!n) return std::unexpected(n.error());
            // The narrowing loses nothing as long as the reader refuses values above the
            // UINT32_MAX passed to it.
            grant.schemaVersion = static_cast<std::uint32_t>(*n);
            return {};
        }
        case kGrantId:
        case kRoot: {
            auto s = jr::read_string(value);
            if (!s) return std::unexpected(s.error());
            (member == kGrantId ? grant.grantId : grant.root) = std::move(*s);
            return {};
        }
        case kRepositoryIdentity: {
            // An explicit null gives the same result as leaving the key out of an object, so the
            // store form's nulls read back as absent.
            if (value.is_null()) {
                grant.repositoryIdentity.reset();
                return {};
            }
            auto s = jr::read_string(value);
            if (!s) return std::unexpected(s.error());
            grant.repositoryIdentity = std::move(*s);
            return {};
        }
        case kExpiresUnix: {
            if (value.is_null()) {
                grant.expiresUnix.reset();
                return {};
            }
            auto n = jr::read_unsigned(value, UINT64_MAX, "u64");
            if (!n) return std::unexpected(n.error());
            grant.expiresUnix = *n;
            return {};
        }
        case kRevoked: {
            auto b = jr::read_bool(value);
            if (!b) return std::unexpected(b.error());
            grant.revoked = *b;
            return {};
        }
        default: {
            auto list = jr::read_string_list(value);
            if (!list) return std::unexpected(list.error());
            *list_member(grant, member) = std::move(*list);
            return {};
        }
    }
}

[[nodiscard]] TextResult<WorkspaceGrant> read_object(const json& value) {
    WorkspaceGrant grant;
    std::array<bool, kMemberCount> seen{};
    // nlohmann::json keeps object members in ascending byte order of their
    // keys, so the first failing member is the same whatever the text order.
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::size_t member = kMemberCount;
        for (std::size_t i = 0; i < kMemberCount; ++i) {
            if (it.key() == kKeys[i]) {
                member = i;
                break;
            }
        }
        // An unknown key is passed over before its value is looked at, so that value may have any
        // type.
        if (member == kMemberCount) continue;
        // If both "root" and "grantId" are malformed, the message is about grantId, which sorts
        // first.
        if (auto read = read_member(grant, member, it.value()); !read) {
            return std::unexpected(read.error());
        }
        seen[member] = true;
    }
    // Checked after the loop, so a malformed known member is reported ahead of a missing one.
    // Members outside these three keep the struct's defaults: an object with only these keys gives
    // empty lists, no expiry and revoked false.
    for (std::size_t required : {kSchemaVersion, kGrantId, kRoot}) {
        if (!seen[required]) return text_error(jr::missing_field(kKeys[required]));
    }
    return grant;
}

[[nodiscard]] TextResult<WorkspaceGrant> read_array(const json& value) {
    // The three required members come first in declared order, so a length of at least 3 proves
    // that they are present. An array of 3 leaves the other eight at their defaults; one of 12 is
    // refused before any element is read.
    if (value.size() < 3) {
        return text_error(
            jr::invalid_length(value.size(), "struct WorkspaceGrant with 11 elements"));
    }
    if (value.size() > kMemberCount) {
        return text_error(jr::invalid_length(value.size(), "fewer elements in array"));
    }
    WorkspaceGrant grant;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto read = read_member(grant, i, value[i]); !read)
            return std::unexpected(read.error());
    }
    return grant;
}

// By default nlohmann's dump throws on a string that is not valid UTF-8, and grant texts such as
// the root are raw bytes, so each entry goes through to_valid_utf8 first.
template <class Json>
Json list_value(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& entry : list) out.push_back(to_valid_utf8(entry));
    return out;
}

// The order of these assignments is the key order of the store form, because ordered_json keeps
// insertion order; plain json sorts the keys whatever the order here.
template <class Json>
void fill(const WorkspaceGrant& grant, Json& out) {
    out["schemaVersion"] = grant.schemaVersion;
    out["grantId"] = to_valid_utf8(grant.grantId);
    out["root"] = to_valid_utf8(grant.root);
    out["repositoryIdentity"] =
        grant.repositoryIdentity ? Json(to_valid_utf8(*grant.repositoryIdentity)) : Json(nullptr);
    out["readablePaths"] = list_value<Json>(grant.readablePaths);
    out["writablePaths"] = list_value<Json>(grant.writablePaths);
    out["protectedPaths"] = list_value<Json>(grant.protectedPaths);
    out["protectedBranches"] = list_value<Json>(grant.protectedBranches);
    out["allowedCapabilities"] = list_value<Json>(grant.allowedCapabilities);
    out["expiresUnix"] = grant.expiresUnix ? Json(*grant.expiresUnix) : Json(nullptr);
    out["revoked"] = grant.revoked;
}

}  // namespace

TextResult<WorkspaceGrant> parse_workspace_grant(const json& value) {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return text_error(jr::invalid_type(value, kStructName));
}

TextResult<WorkspaceGrant> parse_workspace_grant(const nlohmann::ordered_json& value) {
    // Reading goes by ascending key order whatever order the text had.
    return parse_workspace_grant(json(value));
}

void write_workspace_grant(const WorkspaceGrant& grant, nlohmann::ordered_json& out) {
    // Starts from a fresh object, since ordered_json would leave keys already in `out` at their
    // old places and keep unrelated ones.
    out = nlohmann::ordered_json::object();
    fill(grant, out);
}

nlohmann::ordered_json workspace_grant_to_store_value(const WorkspaceGrant& grant) {
    nlohmann::ordered_json out;
    write_workspace_grant(grant, out);
    return out;
}

json workspace_grant_to_value(const WorkspaceGrant& grant) {
    json out = json::object();
    fill(grant, out);
    return out;
}

WorkspaceGrant clone_workspace_grant(const WorkspaceGrant& grant) {
    return grant;
}

}  // namespace kelvra
