#pragma once
// Shared fixtures of the desktop command tests: the private network
// namespace, a scripted stand-in for the local model runtime, and temporary
// data folders.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/private_network.h"

namespace kelvra::testing {

// One request as the fake server received it.
struct HttpExchange {
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> header_lines;
};

struct ScriptedReply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::string> extra_headers;
    std::chrono::milliseconds delay{0};
};

// An HTTP/1.1 server on 127.0.0.1:port that answers every request through a
// script and records what it received. One connection at a time is enough
// for the client, which never pipelines.
class FakeHttpServer {
  public:
    using Script = std::function<ScriptedReply(const HttpExchange&)>;
    explicit FakeHttpServer(Script script, int port = 11434);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    std::vector<HttpExchange> requests();

  private:
    void serve();
    Script script_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<HttpExchange> requests_;
    std::thread thread_;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace kelvra::testing
