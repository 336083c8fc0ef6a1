#include "common/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvra::testing {
namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Runs before main, while the process has a single thread, so every thread
// and child process of the test lives in the new namespace.
std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_text("socket");
    struct ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = errno_text("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = errno_text("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return failure;
}

const std::string kPrivateNetworkFailure = enter_private_network();

}  // namespace

const std::string& private_network_failure() {
    return kPrivateNetworkFailure;
}

}  // namespace kelvra::testing
