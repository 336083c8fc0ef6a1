#pragma once
// A listening socket on 127.0.0.1 at a port the kernel picks, for the tests
// that speak to their own listener rather than to a Core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kelvra::testing {

struct LoopbackListener {
    int fd = -1;  // -1 when it could not be made; the caller closes it
    sockaddr_in address{};
    std::uint16_t port() const { return ntohs(address.sin_port); }
};

// Bound and listening with `backlog`, its address read back from the kernel.
inline LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener out;
    out.address.sin_family = AF_INET;
    out.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof out.address;
    if (fd < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&out.address), sizeof out.address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    out.fd = fd;
    return out;
}

}  // namespace kelvra::testing
