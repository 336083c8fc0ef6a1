// The task store document comes from a file and the task records from the
// wire: reading any bytes must answer a value or an error, and whatever was
// read must survive its own written forms unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/strict_json.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kelvra::StrictJsonOptions options;
    // Repeated keys do not end a run at the parser, so documents holding them reach the record
    // readers too. The reread of the written store further down uses the same options.
    options.refuse_duplicate_keys = false;
    auto value = kelvra::parse_strict_json(text, options);
    if (!value) return 0;

    (void)kelvra::read_task_draft(*value);
    (void)kelvra::read_task_patch(*value);
    if (auto reference = kelvra::read_checkpoint_reference(*value)) {
        (void)kelvra::validate_checkpoint_reference(*reference);
        // The round trip is owed by what the reader accepts, whether or not validation passed, so
        // the validator's answer is discarded.
        auto again =
            kelvra::read_checkpoint_reference(kelvra::checkpoint_reference_to_value(*reference));
        if (!again || !(*again == *reference)) std::abort();
    }
    if (auto task = kelvra::read_stored_task(*value)) {
        (void)kelvra::validate_stored_task(*task);
        // Dumping to text and parsing again makes the second read start from bytes, as a file
        // would supply them, and not from the value in memory.
        auto again = kelvra::read_stored_task(
            nlohmann::json::parse(kelvra::stored_task_to_store_value(*task).dump()));
        if (!again || !(*again == *task)) std::abort();
    }
    if (auto document = kelvra::load_task_store(*value)) {
        if (kelvra::validate_task_store(*document)) {
            // Recovery gets a copy because the document as loaded is still compared with its
            // reread form below.
            kelvra::TaskStoreDocument recovered = *document;
            (void)kelvra::recover_task_store_on_restart(recovered, 1'800'000'000);
            // Recovery must turn a valid store into a valid store, whatever its own result says.
            if (!kelvra::validate_task_store(recovered)) std::abort();
            const std::string written = kelvra::serialize_task_store(*document);
            auto parsed = kelvra::parse_strict_json(written, options);
            if (!parsed) std::abort();
            auto reloaded = kelvra::load_task_store(*parsed);
            if (!reloaded || !(*reloaded == *document)) std::abort();
        }
    }
    return 0;
}
