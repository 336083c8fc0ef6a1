/*
 * Maps a connection's first look and each read's outcome to the next step, and rations reading
 * through two queues. In a turn, begin_turn refills the budget, reported queues descriptors, next
 * hands them out and spent charges each read. Nothing here locks, so calls on one plan must not
 * overlap.
 */
#include "core/connection_turn.h"

#include <algorithm>

namespace kelvra {

Intake intake_for(FirstLook look) {
    switch (look) {
        case FirstLook::kReset:
            return Intake::kClose;
        case FirstLook::kEnded:
            return Intake::kAnswerEmpty;
        case FirstLook::kSilent:
        case FirstLook::kInput:
            return Intake::kPlace;
    }
    return Intake::kClose;
}

AfterRead after_read(ReadStep step, std::size_t line_bytes) {
    switch (step) {
        case ReadStep::kMore:
            return AfterRead::kWait;
        case ReadStep::kFailed:
            return AfterRead::kDrop;
        case ReadStep::kComplete:
            return line_bytes == 0 ? AfterRead::kAnswerEmpty : AfterRead::kToWorker;
    }
    return AfterRead::kDrop;
}

TurnPlan::TurnPlan(std::size_t other_bytes_per_turn)
    : per_turn_(other_bytes_per_turn), budget_(other_bytes_per_turn) {}

void TurnPlan::begin_turn() {
    budget_ = per_turn_;
    // Drops owner entries not yet handed out, so next() must be drained before a new turn.
    owners_.clear();
    owners_read_ = 0;
}

void TurnPlan::reported(int fd, Peer peer) {
    if (peer == kOwner) {
        owners_.push_back(fd);
    } else {
        others_.push_back(fd);
    }
}

std::optional<int> TurnPlan::next() {
    if (owners_read_ < owners_.size()) return owners_[owners_read_++];
    // Checked before the read, whose size is unknown, so the last read may overshoot the budget.
    if (others_.empty() || budget_ == 0) return std::nullopt;
    const int fd = others_.front();
    others_.pop_front();
    return fd;
}

bool TurnPlan::read_new_now(Peer peer) const {
    return peer == kOwner || budget_ > 0;
}

void TurnPlan::spent(Peer peer, std::size_t bytes) {
    if (peer == kOwner) return;
    // Capped so the unsigned budget cannot wrap: with 10 left, 25 bytes leave 0.
    budget_ -= std::min(budget_, std::max<std::size_t>(bytes, 1));
}

void TurnPlan::clear() {
    owners_.clear();
    owners_read_ = 0;
    others_.clear();
    budget_ = per_turn_;
}

}  // namespace kelvra
