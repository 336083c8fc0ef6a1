/*
 * Builds the JSON status of an outside process from the age and content of the file it rewrites.
 * `read_cloud_link_status` finds the path, takes the modification time, then reads, checks and
 * parses the text, and the first failing step ends the call. A missing file is a normal answer,
 * while an unreadable or malformed one gives an error text. Nothing is cached between calls.
 */
#include "shell/cloud_link.h"

#include <sys/stat.h>

#include <cerrno>

#include "protocol/data_paths.h"
#include "protocol/env.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;

json not_configured() {
    return json{{"configured", false},
                {"fresh", false},
                {"heartbeatAgeMs", nullptr},
                {"repository", nullptr}};
}

// Absent keys and values such as -1, 1.5 or "5" all become null, so one bad field does not fail
// the whole status.
json unsigned_or_null(const json& document, const char* key) {
    if (!document.is_object()) return nullptr;
    const auto found = document.find(key);
    if (found == document.end() || !found->is_number_unsigned()) return nullptr;
    return *found;
}

// Whole milliseconds from the modification time to `now`; 0 for a time in
// the future.
std::uint64_t age_ms(const struct stat& st, std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    // Must come before the cast: a negative difference turned unsigned would become a huge age and
    // make a just-written file look stale.
    if (modified >= now) return 0;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(now - modified).count());
}

}  // namespace

std::optional<std::string> cloud_node_processes_path() {
    auto root = data_root_dir();
    if (!root) return std::nullopt;
    return *root + "/cloud-node/processes.json";
}

TextResult<json> read_cloud_link_status(Env& env, std::chrono::system_clock::time_point now) {
    const auto path = cloud_node_processes_path();
    if (!path) return not_configured();
    auto st = env.lstat(*path);
    if (!st) {
        // Other errors, such as EACCES, are reported, so a file that exists but cannot be examined
        // does not pass for an absent one.
        if (st.error() == ENOENT || st.error() == ENOTDIR) return not_configured();
        return text_error("Cloud-Link status metadata unavailable: " +
                          system_error_text(st.error()));
    }
    const std::uint64_t age = age_ms(*st, now);

    auto text = read_regular_file(env, *path, kCloudLinkFileLimit);
    if (!text) {
        return text_error(
            file_read_failure_text("Cloud-Link status file unavailable: ", text.error(),
                                   "Cloud-Link status file unavailable: file is larger than " +
                                       std::to_string(kCloudLinkFileLimit) + " bytes"));
    }
    if (!is_valid_utf8(*text)) {
        return text_error("Cloud-Link status file unavailable: stream did not contain valid UTF-8");
    }
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    options.max_depth = 128;
    auto document = parse_strict_json(*text, options);
    if (!document) return text_error("Cloud-Link status file invalid: " + document.error());

    json repository = nullptr;
    // Valid JSON that is not an object, such as [], still counts as configured, with null fields.
    if (document->is_object()) {
        const auto found = document->find("repository");
        if (found != document->end() && found->is_string()) repository = *found;
    }
    // Freshness includes its bound: 15000 ms is fresh, 15001 is not.
    return json{
        {"agentPid", unsigned_or_null(*document, "agentPid")},
        {"configured", true},
        {"fresh", age <= kCloudLinkFreshMs},
        {"heartbeatAgeMs", age},
        {"repository", std::move(repository)},
        {"supervisorPid", unsigned_or_null(*document, "supervisorPid")},
        {"tunnelPid", unsigned_or_null(*document, "tunnelPid")},
    };
}

}  // namespace kelvra::shell
