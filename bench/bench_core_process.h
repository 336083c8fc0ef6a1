/*
 * Starts a Core process on a configuration written for it, waits until it answers, and stops it
 * again when the object goes out of scope. The constructor picks a port, spawns the binary and
 * polls for the token file until a "core.health" exchange succeeds. Callers check ready() first,
 * then either use call() for a parsed result or pair line() with round_trip() to exchange raw
 * lines. Both ways send the token read at startup, over a new connection for each request. The
 * destructor sends the shutdown request through the same path, before the data folder is removed.
 */
#pragma once
// A real kelvra-ai-core (beside this program in build/bin) on a temporary
// data folder, and one-line exchanges with it, for the benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/wire_protocol.h"

extern char** environ;

namespace kelvra::bench {

using namespace std::chrono_literals;

// Returns a listening descriptor that the caller must close, or -1 when bind or listen fails. Port
// 0 lets the kernel choose, and port_of then tells which port it was.
inline int loopback_listener(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback port that was free a moment ago, for a configuration to name.
inline uint16_t free_loopback_port() {
    const int fd = loopback_listener(0);
    const uint16_t port = port_of(fd);
    ::close(fd);
    return port;
}

class CoreProcess {
  public:
    // token_ is what marks success: it stays empty when the folder can't be made or the spawn
    // fails, and is cleared again when the wait runs out, so ready() is false in each case.
    CoreProcess() {
        char pattern[] = "/tmp/kelvra-bench-roundtrip-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        localappdata_ = pattern;
        const std::string root = localappdata_ + "/Kelvra-AI";
        std::filesystem::create_directories(root + "/config");
        kelvra::CoreConfig config = kelvra::default_core_config(root);
        // The probe is closed before the spawn because the Core has to bind the port itself.
        const int probe = loopback_listener(0);
        config.listenPort = port_of(probe);
        ::close(probe);
        // The temporary stream closes at the end of the statement, so the whole configuration is
        // on disk before the Core starts.
        std::ofstream(root + "/config/core.json") << kelvra::core_config_to_document(config);

        std::string binary =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvra-ai-core";
        std::vector<std::string> env_storage;
        for (char** e = environ; *e != nullptr; ++e) {
            // Compares the 13 characters of "LOCALAPPDATA=" and leaves out an inherited value, so
            // the child sees only the temporary folder set below.
            if (std::strncmp(*e, "LOCALAPPDATA=", 13) != 0) env_storage.emplace_back(*e);
        }
        env_storage.push_back("LOCALAPPDATA=" + localappdata_);
        std::vector<char*> envp;
        // envp points into the strings of env_storage, which therefore must not grow after this
        // loop.
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {binary.data(), nullptr};
        // posix_spawn returns an error number rather than setting errno. With pid_ at -1 the
        // destructor has no process to stop or wait for.
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
            return;
        }
        port_ = config.listenPort;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream token_file(root + "/secrets/core.token");
            std::stringstream token;
            token << token_file.rdbuf();
            if (token.str().size() == 64 &&
                std::filesystem::exists(root + "/runtime/descriptor.json")) {
                // Set before the health call because line() puts token_ into the request. If no
                // answer comes, the next try reads the file again.
                token_ = token.str();
                if (round_trip(port_, line("core.health"))) return;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A try whose health call went unanswered may have left a token here, and ready() would
        // take it for success.
        token_.clear();
    }
    // The Core is reaped before its folder is removed, so it can't write there during the removal.
    ~CoreProcess() {
        if (pid_ > 0) {
            round_trip(port_, line("core.shutdown"));
            ::waitpid(pid_, nullptr, 0);
        }
        if (!localappdata_.empty()) std::filesystem::remove_all(localappdata_);
    }
    bool ready() const { return !token_.empty(); }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    // Builds a request with the fixed id "bench" and the current token_; without params it carries
    // a JSON null.
    std::string line(const std::string& method, const nlohmann::json& params = nullptr) const {
        return kelvra::serialize_core_request({"bench", token_, method, params});
    }
    const std::string& localappdata() const { return localappdata_; }

    // One request with the owner's token over a fresh connection: the
    // method's result, or nullopt (the error written to stderr) when it
    // failed or no answer came.
    std::optional<nlohmann::json> call(const std::string& method,
                                       const nlohmann::json& params = nullptr) const {
        std::string reply;
        if (!round_trip(port_, line(method, params), &reply)) {
            std::fprintf(stderr, "%s: no answer\n", method.c_str());
            return std::nullopt;
        }
        auto parsed = kelvra::parse_core_response(reply);
        // An unreadable reply, an error answer and an answer without a result all end here. The
        // parse error is reported first, then the Core's own code and message.
        if (!parsed || !parsed->ok || !parsed->result) {
            const std::string why = !parsed ? parsed.error()
                                    : parsed->error
                                        ? parsed->error->code + ": " + parsed->error->message
                                        : std::string("no result");
            std::fprintf(stderr, "%s: %s\n", method.c_str(), why.c_str());
            return std::nullopt;
        }
        return std::move(*parsed->result);
    }

    // Connect, write the line, read one line back, close; `reply` gets it.
    static bool round_trip(uint16_t port, const std::string& request,
                           std::string* reply = nullptr) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The chain stops at the first failure, so nothing is sent without a connection, and a
        // partial send counts as failed. MSG_NOSIGNAL turns a write to a closed connection into an
        // error instead of a SIGPIPE.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
        char buffer[16384];
        bool line_end = false;
        while (ok && !line_end) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // The peer closed or an error came before a newline: the result is false, though
            // `reply` may already hold part of a line.
            if (got <= 0) break;
            if (reply != nullptr) reply->append(buffer, static_cast<size_t>(got));
            // Only the newest chunk needs searching, as the earlier ones had no newline. A
            // 20,000-byte line, for example, takes at least two reads of the 16,384-byte buffer.
            line_end = std::memchr(buffer, '\n', static_cast<size_t>(got)) != nullptr;
        }
        ::close(fd);
        return ok && line_end;
    }

  private:
    std::string localappdata_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string token_;
};

}  // namespace kelvra::bench
