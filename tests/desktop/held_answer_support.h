#pragma once
// A peer on the Core's port that takes each request and holds its answer:
// it writes one space every 2 s (each of the client's reads succeeds within
// its time limit, so the client keeps waiting), then closes the connection
// without an answer line once its hold has passed or the test releases it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

class HeldAnswerPeer {
  public:
    // Holds each connection for `hold` from its request, or, without one,
    // until `release`.
    HeldAnswerPeer(int port, std::optional<std::chrono::milliseconds> hold);
    ~HeldAnswerPeer();
    HeldAnswerPeer(const HeldAnswerPeer&) = delete;
    HeldAnswerPeer& operator=(const HeldAnswerPeer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // The request lines received so far.
    std::vector<std::string> requests();
    // Connections the client closed while their answer was held.
    std::size_t closed_by_client();
    // Ends every hold.
    void release();

  private:
    void hold_connection(int fd);
    std::optional<std::chrono::milliseconds> hold_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<std::string> requests_;
    std::size_t closed_by_client_ = 0;
    std::vector<std::thread> holders_;
};

}  // namespace kelvra::testing
