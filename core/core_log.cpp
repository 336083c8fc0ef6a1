/*
 * Builds the lines of the Core log, appends them and moves a full log aside. log_event reads the
 * clock and passes on to log_event_at, which has format_log_line finish the text before the one
 * write; the note functions only choose a tag. A failure to find, open or write the log ends
 * quietly, so callers get no result to check.
 */
#include "core/core_log.h"

#include <fcntl.h>

#include <limits>
#include <string>

#include "protocol/data_paths.h"
#include "protocol/staged_writer.h"

namespace kelvra {

std::string denied_log_message(std::string_view method, uint64_t refusals) {
    std::string message = "method=" + log_value(method);
    if (refusals > 1) message += " refusals=" + std::to_string(refusals);
    return message;
}

uint64_t now_unix(Env& env) {
    const int64_t now = env.now_unix();
    // A negative time would wrap to a huge value in the unsigned cast.
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

std::string log_value(std::string_view value, std::size_t max_bytes) {
    if (value.size() <= max_bytes) return std::string(value);
    // value[cut] is the first byte dropped. In a 300-byte value with a two-byte character at 255
    // and 256, cut goes from 256 to 255, and 255 bytes stay before "...(300 bytes)".
    std::size_t cut = max_bytes;
    // Back up to the start of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    std::string out(value.substr(0, cut));
    out += "...(" + std::to_string(value.size()) + " bytes)";
    return out;
}

std::string format_log_line(uint64_t now, std::string_view tag, std::string_view full_message) {
    // Empty means no cut was needed: a cut message always ends in the size suffix, which can carry
    // it a little past the limit.
    const std::string cut_message = full_message.size() > kLogMessageMaxBytes
                                        ? log_value(full_message, kLogMessageMaxBytes)
                                        : std::string();
    const std::string_view message = cut_message.empty() ? full_message : cut_message;
    std::string line = std::to_string(now);
    line.reserve(line.size() + tag.size() + message.size() + 3);
    line += '\t';
    line += tag;
    line += '\t';
    for (char ch : message) line += (ch == '\r' || ch == '\n') ? ' ' : ch;
    line += '\n';
    return line;
}

void log_event(Env& env, std::string_view tag, std::string_view message) {
    log_event_at(env, now_unix(env), tag, message);
}

void log_event_at(Env& env, uint64_t now, std::string_view tag, std::string_view message) {
    auto path = core_log_path();
    if (!path) return;
    // Never blocks on a FIFO and never writes into anything but a file.
    auto fd = open_regular_for_writing(env, *path, O_APPEND | O_CREAT);
    if (!fd) return;
    const std::string line = format_log_line(now, tag, message);
    // One write call: with O_APPEND the kernel places the whole line at the
    // end atomically. A short write is not retried, since a second write
    // could land after another thread's line.
    (void)env.write(*fd, line.data(), line.size());
    (void)env.close(*fd);
}

void log_store_write_note(Env& env, const std::string& text) {
    log_event(env, kTagStoreWrite, text);
}

void log_store_repair_note(Env& env, const std::string& text) {
    log_event(env, kTagRecovery, text);
}

void rotate_core_log(uint64_t log_max_mib, Env& env) {
    constexpr uint64_t kMiB = 1024 * 1024;
    // 10 MiB gives 10485760 bytes; from 2^44 MiB on the product would overflow, so the threshold
    // stays at the maximum.
    const uint64_t threshold = log_max_mib > std::numeric_limits<uint64_t>::max() / kMiB
                                   ? std::numeric_limits<uint64_t>::max()
                                   : log_max_mib * kMiB;
    auto path = core_log_path();
    if (!path) return;
    auto st = env.lstat(*path);
    if (!st) return;
    // A size equal to the threshold rotates, and a threshold of 0 rotates any existing log.
    if (static_cast<uint64_t>(st->st_size) < threshold) return;
    const std::string older = *path + ".1";
    (void)env.unlink(older);
    (void)env.rename(*path, older);
}

}  // namespace kelvra
