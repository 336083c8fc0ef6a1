#pragma once
// How the Core serves its connections: threads that do nothing else take
// them in as fast as the kernel queues them, one event loop (epoll, on the
// main thread) places them and gathers their request lines, and a pool of
// worker threads made once answers the complete lines. A slow or silent
// client costs a descriptor and a buffer while its line is gathered, never a
// thread; one that ends its connection unsent costs a write.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/core_state.h"
#include "protocol/core_error.h"

namespace kelvra {

// The threads that take connections in, and ask the kernel whose they are,
// and do nothing else. Taking a connection in costs about what making it
// cost its client; with several threads the Core keeps up with more than one
// churning client on a busy machine, where each thread gets its share of the
// processors.
inline constexpr std::size_t kAcceptingThreads = 4;
// The threads that answer complete request lines. Requests that need the
// service state are serialised by its lock anyway; the others (health, the
// shutdown) must still find a free thread while a long locked call runs.
inline constexpr std::size_t kConnectionWorkerThreads = 16;
// Of those, the threads that answer only the owner's lines, so other users'
// lines can never occupy every thread.
inline constexpr std::size_t kOwnerOnlyWorkerThreads = 4;
// Whose a connection is, known when it is placed from the user of the process
// that holds its client end: the owner's (this process's user) or another
// user's (or one the kernel cannot tell, such as a client that closed its end
// already). The owner's lines are answered first; other users' connections
// and lines only ever displace or wait behind other users' ones.
//
// The most connections of each kind open at once (gathering a line, waiting
// for a worker, being answered, or having their extra input discarded). Each
// holds a descriptor; past the bound the one of the same kind that has waited
// longest for its line is closed to make room for the new one, so a client
// that holds many connections open cannot keep a new one out, and the Core
// never runs out of descriptors. Four times as many may wait, taken in, for
// the loop to place them. When the process's descriptor limit leaves less
// than these six shares beside kReservedDescriptors, the bound is lowered to
// fit.
inline constexpr std::size_t kMaxOpenConnections = 1024;
// The memory other users' request lines may hold at once, being gathered or
// waiting for a worker. Past it, the other user's line that has waited
// longest is closed unanswered (one still gathered first, else one waiting
// for a worker), so however many lines other users send, the Core's memory
// stays bounded. The owner's lines are never counted nor closed for it.
inline constexpr std::size_t kOtherUsersLineBytes = 64u << 20;
// Descriptors kept for everything else the Core opens while serving: the
// listener, the log, the stores and journal, workspace and checkpoint walks.
inline constexpr std::size_t kReservedDescriptors = 256;
// A client that sent more after its line has the rest discarded before the
// close: until it sends nothing for this long, or it closes, or
// kRequestLineDeadline after the answer, or kMaxDiscardedBytes.
inline constexpr std::chrono::milliseconds kDiscardDeadline{1000};
// How long accepting pauses after the system ran out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{60};

// The bound of open connections of each kind for this process:
// kMaxOpenConnections, or less when RLIMIT_NOFILE (raised towards what the
// bounds and the connections waiting to be placed need, when the hard limit
// allows) leaves less beside kReservedDescriptors.
std::size_t open_connection_bound();

// What the connection loop serves: the answer to each complete request line
// and when to stop. The Core's is its service (serve_connections); whatever
// measures itself against the loop supplies another answer and runs the
// very same loop.
class LineService {
  public:
    virtual ~LineService() = default;
    // Answers `line` (or the read's failure) on `fd` as answer_connection
    // does, with its result. Runs on a worker thread.
    [[nodiscard]] virtual std::optional<std::size_t> answer(
        int fd, const TextResult<std::string>& line) = 0;
    // Whether the loop is to stop (checked each turn, after a wake).
    virtual bool stop_requested() const = 0;
    // The eventfd that wakes the loop, to be written after a stop request.
    virtual void loop_wakes_at(int wake) = 0;
    // Marks each line from its completion to its written answer.
    virtual ConnectionTracker& serving() = 0;
};

// Runs the event loop on the calling thread, and the kAcceptingThreads
// accepting threads over `listener` (non-blocking), until
// `request_service_stop` is called; then stops accepting, closes every
// connection still gathering its line and returns, while the workers finish
// the lines they hold (each marked in `service->connections` from its
// completion to its written answer). Starts the workers on the first call.
// Accept failures that concern one connection are retried; exhausted
// descriptors or memory pause accepting; any other ends the loop with
// "Core listener failed: ".
[[nodiscard]] TextResult<void> serve_connections(int listener,
                                                 const std::shared_ptr<CoreService>& service);

// Whether worker threads exist (the process then ends without running static
// destructors under them).
bool connection_workers_started();

// As serve_connections, for `lines`. One loop serves a process: its workers
// answer for the service of the first call.
[[nodiscard]] TextResult<void> serve_lines(int listener, const std::shared_ptr<LineService>& lines);

}  // namespace kelvra
