#pragma once
// A peer on the Core's port that takes each request and holds its answer:
// it writes one space every 2 s (each of the client's reads succeeds within
// its time limit, so the client keeps waiting), then closes the connection
// without an answer line once its hold has passed or the test releases it.
// A hold may be timed for one method only, the others waiting for the
// release: the program starts a Core of its own once its probe fails, and
// that Core may record another port, where the program's next calls go.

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
    // until `release`. With `timed_method`, only that method's requests end
    // after `hold`; every other waits for `release`.
    HeldAnswerPeer(int port, std::optional<std::chrono::milliseconds> hold,
                   std::string timed_method = "");
    ~HeldAnswerPeer();
    HeldAnswerPeer(const HeldAnswerPeer&) = delete;
    HeldAnswerPeer& operator=(const HeldAnswerPeer&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // The request lines received so far.
    std::vector<std::string> requests();
    // Their methods, in the same order (never the token they carry).
    std::vector<std::string> methods();
    // Connections the client closed while their answer was held.
    std::size_t closed_by_client();
    // Ends every hold.
    void release();

  private:
    void hold_connection(int fd);
    std::optional<std::chrono::milliseconds> hold_;
    std::string timed_method_;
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
