/*
 * Serves connections one at a time on a single thread: it reads a request up to the end of its
 * headers, records the first line, sends a fixed script and closes. The constructor returns with
 * the port known and the socket listening, so a test can use the address at once. The destructor
 * sets a flag, wakes the thread and joins it.
 */
#include "recording_http_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::testing {

using namespace std::chrono_literals;

RecordingHttpServer::RecordingHttpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which `getsockname` reads back below, before the
    // thread starts.
    address.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 16);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (true) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                std::lock_guard lock(mutex_);
                // The connection that the destructor makes to wake this thread ends here, so it is
                // not recorded as a request.
                if (stopping_) {
                    close(client);
                    return;
                }
            }
            // Limits each read to 2 s, since one silent client would otherwise hold up all later
            // ones.
            timeval tv{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string request;
            char buffer[2048];
            // The blank line may be split between two reads, so the search covers all the text so
            // far.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                // "GET /a.js HTTP/1.1" is stored without its line ending. It is recorded before
                // the answer is sent, so a client that has its answer is already in the list. A
                // client that sent nothing adds an empty string.
                requests_.push_back(request.substr(0, request.find("\r\n")));
            }
            std::string body = "window.__remoteRan = true;";
            std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n"
                "Access-Control-Allow-Origin: *\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(client, response.data(), response.size(), MSG_NOSIGNAL);
            close(client);
        }
    });
}

RecordingHttpServer::~RecordingHttpServer() {
    {
        std::lock_guard lock(mutex_);
        // Set before the wake-up, or the thread could take the connection below for a real
        // request.
        stopping_ = true;
    }
    shutdown(fd_, SHUT_RDWR);
    // Wake a blocked accept.
    int poke = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(poke);
    if (thread_.joinable()) thread_.join();
    // Closed after the join, because the thread accepts on this descriptor.
    close(fd_);
}

std::vector<std::string> RecordingHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace kelvra::testing
