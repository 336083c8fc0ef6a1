/*
 * Backs the command tests with a scripted HTTP server on its own thread, scoped temporary folders
 * and environment variables, and whole-file helpers. The server's constructor opens a wake pipe
 * and a listening socket before it starts the thread; the loop then handles one connection at a
 * time: read, record, run the script, reply, close. The request list is shared with the test
 * thread under a mutex, while the wake pipe is how the destructor stops the loop.
 */
#include "commands/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvra::testing {
namespace {

// Returns false when the peer closes or an error occurs before the headers and the announced body
// are complete; the caller then drops the connection without recording it.
bool read_request(int fd, HttpExchange& out) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        // Searching all the data so far, not just the new chunk, finds a terminator split across
        // two reads.
        header_end = data.find("\r\n\r\n");
    }
    std::istringstream head(data.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream request_line(line);
    request_line >> out.method >> out.path;
    std::size_t length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.header_lines.push_back(line);
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The prefix is 15 characters long, and stoul skips the space after it. Without this
        // header the length stays 0 and no body is awaited.
        if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    // The last header read may already hold part of the body: with a length of 5 and "he"
    // received, the loop below waits for three more bytes.
    out.body = data.substr(header_end + 4);
    while (out.body.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        out.body.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Script script, int port) : script_(std::move(script)) {
    // Any early return here leaves listen_fd_ at -1 and no thread running, which listening()
    // reports as false.
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because serve() reads it without the lock.
    listen_fd_ = fd;
    thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
    if (wake_pipe_[1] >= 0) {
        // The byte is never read, so the pipe stays readable and ends serve() whichever poll it is
        // in. The descriptors are closed only after the join, since the thread still uses them
        // until then.
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_pipe_) {
        if (fd >= 0) ::close(fd);
    }
}

std::vector<HttpExchange> FakeHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeHttpServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so shutdown wins over a waiting connection.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        HttpExchange exchange;
        if (read_request(client, exchange)) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the reply goes out, so a client that has its answer will find
                // its request in requests(). The lock is released before the script runs, so a
                // script may call requests() itself.
                requests_.push_back(exchange);
            }
            const ScriptedReply reply = script_(exchange);
            if (reply.delay.count() > 0) {
                // Wait, but give up early when the test ends.
                pollfd wake{wake_pipe_[0], POLLIN, 0};
                if (::poll(&wake, 1, static_cast<int>(reply.delay.count())) > 0) {
                    ::close(client);
                    return;
                }
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
            for (const auto& header : reply.extra_headers) out += header + "\r\n";
            out += "\r\n" + reply.body;
            // MSG_NOSIGNAL turns a client that has already hung up into an error return instead of
            // a SIGPIPE that would end the test process.
            [[maybe_unused]] ssize_t n = ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-cmd-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real name. On failure
    // path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Tells a variable that was set to an empty string from one that was not set, so the
        // destructor restores the first and unsets the second.
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kelvra::testing

// The dialog tests load GTK's font stack into this process, which keeps its
// caches to the end; those libraries never call back into our code.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this hook by its plain C name; each "leak:" entry drops leaks whose
    // stack matches that text.
    return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:"
           "libfreetype.so\n";
}
