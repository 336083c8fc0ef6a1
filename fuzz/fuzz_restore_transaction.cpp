// A restore's transaction record is read back at every start from a folder
// that programs outside the Core can write: any bytes must answer a record
// or an error, and a record the reader and validator accept must survive its
// own stored form unchanged, with the same evidence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "checkpoint/restore_transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = kelvra::parse_restore_transaction(text);
    if (!record) return 0;
    if (!kelvra::validate_restore_transaction(*record)) return 0;

    const std::string stored = kelvra::restore_transaction_text(*record);
    auto again = kelvra::parse_restore_transaction(stored);
    if (!again || !(*again == *record)) std::abort();
    if (kelvra::restore_transaction_text(*again) != stored) std::abort();
    if (!kelvra::validate_restore_transaction(*again)) std::abort();
    return 0;
}
