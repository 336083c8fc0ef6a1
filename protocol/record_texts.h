#pragma once

// What a store's commit learnt about each record it wrote: that the record
// passed validation, and its text in the file. The next commit validates and
// serialises only the records that changed. An entry counts only while its
// copy of the record equals the record in the document, so the document
// stays the one source of truth and a change made anywhere, even directly,
// is written. The price is a second copy of every record; the first commit
// after an opening fills it.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra {

template <class Record>
class RecordTexts {
  public:
    // The file texts of `records` in key order, pointing into this object
    // (valid until its next call). `validate(key, record)` and
    // `text_of(key, record)` run only for records that differ from their
    // copy; records are tested in key order and unchanged ones passed
    // before, so the first failure is the one a full validation finds.
    template <class Validate, class TextOf>
    [[nodiscard]] TextResult<std::vector<const std::string*>> texts(
        const std::map<std::string, Record>& records, Validate&& validate, TextOf&& text_of) {
        std::vector<const std::string*> out;
        out.reserve(records.size());
        // Both maps are in the same key order: one walk pairs each record
        // with its entry and drops the entries of records that are gone.
        auto entry = entries_.begin();
        for (const auto& [key, record] : records) {
            while (entry != entries_.end() && entry->first < key) entry = entries_.erase(entry);
            const bool known = entry != entries_.end() && entry->first == key;
            if (!known || !(entry->second.record == record)) {
                if (auto valid = validate(key, record); !valid) {
                    return std::unexpected(std::move(valid.error()));
                }
                std::string text = text_of(key, record);
                if (known) {
                    entry->second.record = record;
                    entry->second.text = std::move(text);
                } else {
                    entry = entries_.emplace_hint(entry, key, Entry{record, std::move(text)});
                }
            }
            out.push_back(&entry->second.text);
            ++entry;
        }
        entries_.erase(entry, entries_.end());
        return out;
    }

  private:
    struct Entry {
        Record record;     // as validated
        std::string text;  // its part of the file
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kelvra
