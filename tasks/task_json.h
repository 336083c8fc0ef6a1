#pragma once
// The JSON forms of the task records.
//
// Readers take an already parsed value: an object read by exact key (keys a
// record does not define are skipped), or an array holding the members in
// declared order (trailing optional and defaulted members may be left out).
// Their refusals read like every document reader of the Core:
//   "missing field `title`"
//   "unknown variant `manual`, expected one of `MANUAL`, `AUTO_WHEN_SAFE`, `NEVER`"
//   "invalid type: string \"3\", expected u64"
//   "invalid value: integer `-1`, expected u64"
//   "invalid length 2, expected struct TaskDraft with 7 elements"
//   "invalid length 9, expected fewer elements in array"
//
// Writers: the store file in declared key order (ordered_json, absent
// optionals as null), results with keys ascending (json). Neither can fail.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "tasks/task_records.h"

namespace kelvra {

[[nodiscard]] TextResult<TaskDraft> read_task_draft(const nlohmann::json& value);
[[nodiscard]] TextResult<TaskPatch> read_task_patch(const nlohmann::json& value);
[[nodiscard]] TextResult<CheckpointReference> read_checkpoint_reference(
    const nlohmann::json& value);
[[nodiscard]] TextResult<GrantBinding> read_grant_binding(const nlohmann::json& value);
[[nodiscard]] TextResult<ResumeMetadata> read_resume_metadata(const nlohmann::json& value);
[[nodiscard]] TextResult<StoredTask> read_stored_task(const nlohmann::json& value);
[[nodiscard]] TextResult<TaskStoreDocument> read_task_store_document(const nlohmann::json& value);

// Store form of the whole document: two-space indentation, no final line end.
std::string serialize_task_store(const TaskStoreDocument& document);

// The store file is a head, then one member per record ("<key>": {...}) in
// key order inside the records object. A writer that keeps each record's
// member rebuilds the file without serialising unchanged records again;
// `serialize_task_store` is `assemble_task_store_text` over freshly made
// members.
std::string task_store_record_member(std::string_view key, const StoredTask& task);
std::string task_store_head(std::uint32_t schema_version, std::uint64_t generation);
// The assembled text's length in bytes, without assembling it.
std::uint64_t task_store_text_size(std::string_view head,
                                   std::span<const std::string* const> members);
// The file text into `out`, replacing its text but keeping its storage.
void assemble_task_store_text(std::string& out, std::string_view head,
                              std::span<const std::string* const> members);
nlohmann::ordered_json stored_task_to_store_value(const StoredTask& task);

// Result forms, keys ascending, absent optionals as null.
nlohmann::json checkpoint_reference_to_value(const CheckpointReference& reference);
nlohmann::json task_view_to_value(const TaskView& view);
nlohmann::json task_list_to_value(const TaskList& list);
nlohmann::json task_views_to_value(const std::vector<TaskView>& views);

}  // namespace kelvra
