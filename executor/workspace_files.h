#pragma once
// Bounded, read-only access to workspace files: the single-file read, the
// search walk and the search scan.
//
// The single-file read finds its file one component at a time below the
// canonical root, never following a link, through a descriptor that opens
// nothing for reading (O_PATH); whether it is a regular file and its size
// are read from that descriptor, and only a regular file is then opened for
// reading, through the same descriptor and never through the path again, so
// an entry swapped in meanwhile cannot answer for it, a device or FIFO is
// never opened and no path length limit applies. The read does not block
// (the caller holds the service-state lock). At most the limit plus one
// byte is read, so a file that grew after its size was read is caught as
// too large.
//
// The search does each file's work once: the grant is checked and its root
// resolved once per search, the walk lists only what it found to be regular
// files, without following a link, and the scan opens each of them once,
// for reading, beneath that root, again without following a link, reading
// it only when the opened file's own metadata says it is a regular file. A
// device swapped in for a listed file between the walk and the scan (which
// takes a privilege to make) would be opened, without blocking, and not
// read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/context_path.h"
#include "guard/path_walk.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::uint64_t kContextFileReadLimit = 262144;
inline constexpr std::size_t kSearchMaxInspectedPaths = 1024;
inline constexpr std::size_t kSearchMaxCollectedFiles = 256;
inline constexpr std::uint64_t kSearchMaxScannedFiles = 256;
inline constexpr std::uint64_t kSearchMaxScannedBytes = 4194304;
inline constexpr std::size_t kSearchMaxMatches = 100;
inline constexpr std::size_t kSearchQueryMaxBytes = 256;

struct BoundedFile {
    std::uint64_t size = 0;  // the size the opened file's metadata gave
    std::string content;
};

// Reads a regular file below `root`, in this order: anything but a regular
// file (a link at its end included) is kNotRegular, a size above `limit`
// kTooLarge, both before the file is opened for reading; then at most
// limit + 1 bytes are read.
[[nodiscard]] std::expected<BoundedFile, FileReadFailure> read_regular_beneath(
    Env& env, const std::string& root, const std::string& target, std::uint64_t limit);

struct ContextFileContent {
    std::uint64_t bytes = 0;  // the size the opened file's metadata gave
    std::string content;      // valid UTF-8
};

// What the file read tells apart; any other failure carries the system's
// text.
enum class ContextFileErrorKind : std::uint8_t {
    kFailed,
    kNotFile,   // not a regular file, a link at its end included
    kTooLarge,  // above kContextFileReadLimit
    kNotText,   // not UTF-8
};

// The file read's checks, in order, all on the one descriptor opened beneath
// the root: the open, regular file, size, the read itself, UTF-8.
[[nodiscard]] KindedResult<ContextFileContent, ContextFileErrorKind> read_context_file(
    Env& env, const ResolvedContextPath& path);

// The depth-first walk from `root`: up to 1024 inspected paths (the root
// included) and 256 collected files, links neither listed nor entered,
// entries pushed in listing order. Only regular files are listed; a FIFO,
// socket or device counts as collected all the same. Fails with "cannot
// inspect search path: ", "cannot read search directory: " or "cannot read
// search entry: " and the system's text.
//
// `start` (canonical, inside the canonical `root`) is opened beneath the root;
// below it every entry is reached relative to its folder's descriptor, so no
// link is followed and no path length limit applies.
[[nodiscard]] TextResult<std::vector<std::string>> search_workspace(Env& env,
                                                                    const std::string& root,
                                                                    const std::string& start);
// The walk from the root itself.
[[nodiscard]] TextResult<std::vector<std::string>> search_workspace(Env& env,
                                                                    const std::string& root);
// The walk from the admitted path, beneath the root the guard opened for it.
[[nodiscard]] TextResult<std::vector<std::string>> search_workspace(Env& env,
                                                                    const OpenedContextPath& scope);

struct SearchMatch {
    std::string path;  // relative target
    std::uint64_t line = 0;
    std::string preview;
};

struct SearchOutcome {
    std::uint64_t filesScanned = 0;
    std::uint64_t bytesScanned = 0;
    std::vector<SearchMatch> matches;
    // Set, with the system's words, when a file could not be opened because
    // the process had no descriptor left: the scan stopped there, and its
    // matches say nothing of the files it did not read.
    std::optional<std::string> outOfDescriptors;
};

// Scans the files the walk from `scope` listed, in order, for
// `lowered_query`. Each is judged by the guard against the grant opened for
// the search and opened once beneath its root, without following a link. A
// file that the guard refuses, that is not a regular file, too large, past
// the byte budget, unreadable or not UTF-8 is skipped silently; a lack of
// descriptors stops the scan instead.
SearchOutcome scan_workspace_files(Env& env, const OpenedContextPath& scope,
                                   const std::vector<std::string>& files,
                                   std::string_view lowered_query);

}  // namespace kelvra
