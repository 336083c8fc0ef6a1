// A replacement's record is read back at every start from the data folder,
// which programs outside the Core can write: any bytes must answer a record
// or an error, and a record the reader accepts must survive its own stored
// form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "executor/replacement_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = kelvra::parse_replacement_record(text);
    if (!record) return 0;
    const std::string stored = kelvra::replacement_record_text(*record);
    auto again = kelvra::parse_replacement_record(stored);
    if (!again || !(*again == *record)) std::abort();
    if (kelvra::replacement_record_text(*again) != stored) std::abort();
    return 0;
}
