#pragma once
// The connection loop's choices for one turn, without a system call: what a
// connection just taken in costs, what a read that ended its gathering leads
// to, and which held connections are read next within what is left of the
// bytes other users' connections may have read. The loop
// (core/connection_loop.cpp) makes the calls these choices name.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace kelvra {

// Whose a connection is: the owner's (the user of this process) or another
// user's (or one the kernel cannot tell); an index of the loop's books.
enum Peer : std::size_t { kOwner = 0, kOther = 1, kPeers = 2 };

// What a connection just taken in shows at one look, before a byte is read.
enum class FirstLook {
    kReset,   // its client reset it
    kEnded,   // its client closed its writing side without sending a byte
    kSilent,  // nothing yet
    kInput,   // bytes waiting
};

// What taking a connection in costs.
enum class Intake {
    // No answer can reach its client: closed, and nobody is asked whose it was.
    kClose,
    // Answered "EMPTY_REQUEST" at once and closed: the answer is the same
    // whoever's it is, so nobody is asked and no worker is woken. A client
    // that only shut its writing side still reads it.
    kAnswerEmpty,
    // The kernel is asked whose it is; then its line is gathered.
    kPlace,
};
Intake intake_for(FirstLook look);

// What a read of a connection gathering its line ended in: the read's step
// (as RequestLineReader reports it) and the bytes of the line gathered.
enum class ReadStep { kMore, kComplete, kFailed };
enum class AfterRead {
    kWait,         // watched again for its next bytes
    kToWorker,     // a complete line (or one cut at the bound): a worker answers it
    kAnswerEmpty,  // the stream ended before any byte: answered at once, no worker
    kDrop,         // the connection is gone: no answer could reach its client
};
AfterRead after_read(ReadStep step, std::size_t line_bytes);

// The order in which one turn reads the held connections reported readable,
// and the bytes other users' connections may still have read in it. The
// owner's connections are read first and cost nothing; other users' ones are
// read in the order they were reported, those left over by earlier turns
// first, while the turn's budget lasts. A read of another user's connection
// costs its bytes, and at least one: a read that found only the stream's end
// still took the loop's time.
class TurnPlan {
  public:
    explicit TurnPlan(std::size_t other_bytes_per_turn);

    // A new turn: the budget is whole again; other users' connections not
    // yet read keep their places, ahead of any reported from now on.
    void begin_turn();
    // A held connection reported readable (each one once until it is read).
    void reported(int fd, Peer peer);
    // The next connection to read, nullopt when the turn has none left: no
    // owner's one waits, and no other user's one or no budget for it.
    std::optional<int> next();
    // Whether a connection of `peer` just taken in with bytes waiting is
    // read at once (else it is watched and read when reported).
    bool read_new_now(Peer peer) const;
    // `bytes` read from a connection of `peer`.
    void spent(Peer peer, std::size_t bytes);

    std::size_t budget_left() const { return budget_; }
    // Other users' connections reported and not yet read: the loop must
    // come back to them without waiting for new events.
    bool others_waiting() const { return !others_.empty(); }
    // Forgets every connection reported (the loop stops).
    void clear();

  private:
    std::size_t per_turn_;
    std::size_t budget_;
    std::vector<int> owners_;  // this turn's, in the order reported
    std::size_t owners_read_ = 0;
    std::deque<int> others_;
};

}  // namespace kelvra
