#pragma once
// File steps the anchors of several benchmarks share, in plain system calls
// so that they cost what the work itself costs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "protocol/crypto.h"

// Copies `from` into a new file `to` and flushes the copy (not its folder).
inline bool copy_flushed(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

inline bool flush_folder(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

inline bool flush_folder_of(const std::string& path) {
    return flush_folder(std::filesystem::path(path).parent_path().string());
}

// The new bytes into a temporary file beside `path`, flushed, renamed over
// it, and the folder flushed: a durable replacement.
inline bool write_flush_rename(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) return false;
    return flush_folder_of(path);
}

// What a checkpoint's stored form of one file asks for, made plainly: a
// staging folder with its blob folder, the old bytes copied into a blob and
// hashed with OpenSSL's SHA-256 as the Core does, a manifest of the same
// size, the blob, manifest and both folders flushed, the folder renamed into
// `store` (as "cp-<round>") and the store flushed.
inline bool same_work_copy(const std::string& store, int round, const std::string& from) {
    const std::string folder = store + "/cp-" + std::to_string(round);
    const std::string staging = folder + ".new";
    const std::string blobs = staging + "/blobs";
    if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir(blobs.c_str(), 0700) != 0) return false;
    std::string old_bytes;
    {
        std::ifstream in(from, std::ios::binary);
        old_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string digest = kelvra::sha256_hex(old_bytes);
    std::string manifest = R"({"schemaVersion":1,"files":[{"sha256":")" + digest + "\"}]";
    manifest.resize(540, ' ');
    manifest += kelvra::sha256_hex(manifest);
    const auto write_file = [](const std::string& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int blob = write_file(blobs + "/00000000.bin", old_bytes);
    const int listed = write_file(staging + "/manifest.json", manifest);
    bool ok = blob >= 0 && listed >= 0 && ::fsync(blob) == 0 && ::fsync(listed) == 0;
    if (blob >= 0) ok = ::close(blob) == 0 && ok;
    if (listed >= 0) ok = ::close(listed) == 0 && ok;
    ok = ok && flush_folder(blobs) && flush_folder(staging);
    return ok && ::rename(staging.c_str(), folder.c_str()) == 0 && flush_folder(store);
}
