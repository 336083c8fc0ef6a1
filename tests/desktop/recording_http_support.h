#pragma once
// A loopback server that tells a test which requests the page let through.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

// A loopback HTTP server that answers every request with a small script and
// records the request lines.
class RecordingHttpServer {
  public:
    RecordingHttpServer();
    ~RecordingHttpServer();
    int port() const { return port_; }
    std::vector<std::string> requests();

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool stopping_ = false;
};

}  // namespace kelvra::testing
