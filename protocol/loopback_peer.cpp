#include "protocol/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "protocol/text.h"

namespace kelvra {
namespace {

// /proc/net/tcp prints an IPv4 endpoint as the address's four bytes read as
// one native-endian integer in %08X, a colon and the port in %04X.
std::string proc_endpoint(const sockaddr_in& address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return text;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool same_endpoint(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

TextResult<std::string> read_proc_file(Env& env, const char* path) {
    auto fd = env.open(path, O_RDONLY);
    if (!fd)
        return text_error(std::string("cannot read ") + path + ": " +
                          system_error_text(fd.error()));
    FdCloser closer{env, *fd};  // read-only: nothing to lose
    std::string text;
    char buffer[16384];
    // The table grows with the machine's connection count; keep a sane cap.
    constexpr std::size_t kLimit = 64u << 20;
    for (;;) {
        auto got = env.read(*fd, buffer, sizeof buffer);
        if (!got) {
            return text_error(std::string("cannot read ") + path + ": " +
                              system_error_text(got.error()));
        }
        if (*got == 0) break;
        text.append(buffer, *got);
        if (text.size() > kLimit) break;
    }
    return text;
}

}  // namespace

TextResult<uid_t> loopback_peer_uid(std::string_view proc_net_tcp, const std::string& local_ip_port,
                                    const std::string& peer_ip_port) {
    std::size_t start = 0;
    bool header = true;
    while (start < proc_net_tcp.size()) {
        std::size_t end = proc_net_tcp.find('\n', start);
        if (end == std::string_view::npos) end = proc_net_tcp.size();
        const std::string_view line = proc_net_tcp.substr(start, end - start);
        start = end + 1;
        if (header) {
            header = false;
            continue;
        }
        const auto fields = split_blanks(line);
        if (fields.size() < 8) continue;
        // The server's row: its local end is our peer, its remote end is us.
        if (!same_endpoint(fields[1], peer_ip_port) || !same_endpoint(fields[2], local_ip_port)) {
            continue;
        }
        unsigned long uid = 0;
        const auto [ptr, ec] =
            std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (ec != std::errc() || ptr != fields[7].data() + fields[7].size()) {
            return text_error("cannot read the owner of the Core's loopback socket");
        }
        return static_cast<uid_t>(uid);
    }
    return text_error("the Core's loopback socket is not listed in the connection table");
}

TextResult<void> check_loopback_peer_same_user(Env& env, int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return text_error(system_error_text(errno));
    }
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) {
        return text_error("the Core's owner can only be checked on an IPv4 loopback connection");
    }
    const auto& peer_in = reinterpret_cast<const sockaddr_in&>(peer);
    if ((ntohl(peer_in.sin_addr.s_addr) >> 24) != 127) {
        return text_error("the Core's address is not a loopback address");
    }
    auto table = read_proc_file(env, "/proc/net/tcp");
    if (!table) return std::unexpected(table.error());
    auto uid = loopback_peer_uid(*table, proc_endpoint(reinterpret_cast<const sockaddr_in&>(local)),
                                 proc_endpoint(peer_in));
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid()) {
        return text_error("the process listening on the Core's port belongs to another user (uid " +
                          std::to_string(*uid) + ")");
    }
    return {};
}

}  // namespace kelvra
