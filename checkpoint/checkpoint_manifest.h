#pragma once
// The checkpoint store's on-disk vocabulary: identifiers, blob names, relative
// paths, the manifest document in its two JSON forms, and the validators that
// capture, verification and restore share.
//
// Layout under the checkpoint root (the root itself is prepared by the Core):
//   cp-<32 hex>.new/   a checkpoint being captured; never read, never counted
//   cp-<32 hex>/       a committed checkpoint; never written again, never deleted
//     manifest.json    indented JSON, fields in declared order
//     blobs/00000000.bin ...  the captured files' bytes, nothing else
//
// The evidence hash is SHA-256 over the compact JSON of the manifest's ten
// material fields in declared order. A writer that sorted keys or spaced
// differently would change every hash, so the two forms are fixed here and
// nowhere else.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::size_t kCheckpointMaxFiles = 128;
inline constexpr uint64_t kCheckpointMaxFileBytes = 8ull * 1024 * 1024;
inline constexpr uint64_t kCheckpointMaxTotalBytes = 32ull * 1024 * 1024;
inline constexpr uint64_t kCheckpointMaxManifestBytes = 1024ull * 1024;
inline constexpr std::size_t kCheckpointMaxCount = 512;
inline constexpr std::size_t kCheckpointMaxRelativePathBytes = 1024;
inline constexpr std::size_t kCheckpointMaxIdentifierBytes = 128;
inline constexpr std::size_t kCheckpointChunkBytes = 65536;
inline constexpr std::string_view kContentSnapshotKind = "CONTENT_SNAPSHOT";
inline constexpr std::string_view kCheckpointManifestName = "manifest.json";
inline constexpr std::string_view kCheckpointBlobDirName = "blobs";
inline constexpr std::string_view kCheckpointStagingSuffix = ".new";

struct SnapshotFileRecord {
    std::string relativePath;
    std::string blobName;
    uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const SnapshotFileRecord&) const = default;
};

struct CheckpointManifestMaterial {
    uint32_t schemaVersion = 1;
    std::string checkpointId;
    // `kind` has the single value CONTENT_SNAPSHOT and is written as such.
    std::string taskId;
    uint64_t taskRevision = 0;
    std::string grantId;
    uint64_t grantRevision = 0;
    uint64_t createdUnix = 0;
    uint64_t totalBytes = 0;
    std::vector<SnapshotFileRecord> files;
    bool operator==(const CheckpointManifestMaterial&) const = default;
};

struct CheckpointManifest {
    CheckpointManifestMaterial material;
    std::string evidenceHash;
    bool operator==(const CheckpointManifest&) const = default;
};

// ---- validators (change nothing) --------------------------------------------

// Trimmed identifier of 1 to 128 bytes of [A-Za-z0-9-.:_]; `name` goes into
// the message.
[[nodiscard]] TextResult<std::string> validate_checkpoint_identifier(std::string_view text,
                                                                     std::string_view name);
[[nodiscard]] TextResult<void> validate_checkpoint_revision(uint64_t value, std::string_view name);
[[nodiscard]] TextResult<void> validate_sha256_digest(std::string_view text, std::string_view name);
// "cp-" and 32 hexadecimal digits of either case, untrimmed.
[[nodiscard]] TextResult<void> validate_checkpoint_id(std::string_view text);
// Eight decimal digits and ".bin".
[[nodiscard]] TextResult<void> validate_blob_name(std::string_view text);
// Plain UTF-8 name components joined by "/". A backslash is refused: here it
// is part of a file name, on other systems a separator, so the same text
// could name two different files.
[[nodiscard]] TextResult<std::string> normalize_checkpoint_relative_path(std::string_view text);
[[nodiscard]] TextResult<void> validate_manifest_material(
    const CheckpointManifestMaterial& material);
[[nodiscard]] TextResult<void> validate_checkpoint_manifest(const CheckpointManifest& manifest);

// The blob name of the file at `position` (00000000.bin for the first).
std::string checkpoint_blob_name(std::size_t position);

// ---- the two JSON forms -----------------------------------------------------

// The material as compact JSON in declared order: the bytes the seal covers.
std::string checkpoint_evidence_bytes(const CheckpointManifestMaterial& material);
[[nodiscard]] TextResult<std::string> compute_checkpoint_evidence(
    const CheckpointManifestMaterial& material);
// The manifest as the stored document: two-space indent, declared order,
// `evidenceHash` last, no final line end.
std::string checkpoint_manifest_document(const CheckpointManifest& manifest);
// Strict reader of a stored document: one object, every field present once,
// unknown keys ignored, integers non-negative and within their width.
[[nodiscard]] TextResult<CheckpointManifest> parse_checkpoint_manifest(std::string_view document);

// ---- files ------------------------------------------------------------------

// Whether writing a stored file ends with its own flush, or leaves the
// flush to a caller that flushes it together with the files beside it.
enum class FileFlush { kNow, kByCaller };

// Creates `path` exclusively and writes the manifest document, flushed
// unless the caller flushes it. A document over 1 MiB is refused before
// anything is created.
[[nodiscard]] TextResult<void> write_checkpoint_manifest(Env& env, const std::string& path,
                                                         const CheckpointManifest& manifest,
                                                         FileFlush flush = FileFlush::kNow);

// A stored blob opened for reading, without following a final link.
[[nodiscard]] SysResult<int> open_checkpoint_blob(Env& env, const std::string& path);
// SHA-256 of a regular file's content, read in 64 KiB chunks without following
// a final link. Reads at most `limit` + 1 bytes: callers compare sizes first,
// and a file that grew past what they expect then hashes differently.
[[nodiscard]] TextResult<std::string> hash_checkpoint_blob(Env& env, const std::string& path,
                                                           uint64_t limit = UINT64_MAX);
// The same for a file the caller opened itself (read-only, O_NOFOLLOW);
// `fd` is the open's result, and the descriptor is closed here.
[[nodiscard]] TextResult<std::string> hash_checkpoint_opened(Env& env, SysResult<int> fd,
                                                             uint64_t limit = UINT64_MAX);

// Joins a folder and a name with one "/".
std::string checkpoint_join(std::string_view folder, std::string_view name);

}  // namespace kelvra
