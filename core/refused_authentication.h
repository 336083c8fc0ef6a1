#pragma once
// The Core's answer to a refused authentication and the journal records and
// log lines that stand for the refusals, counted by the service's
// `RefusalRecorder` (core/refusal_recorder.h says why no refusal waits for
// the service-state lock).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_state.h"
#include "protocol/wire_protocol.h"

namespace kelvra {

// Counts a refused authentication of `method` (request `id`), writes the
// record due, if any, without ever waiting for the service-state lock, and
// answers "UNAUTHORIZED" "invalid owner Core token" with the request's id.
CoreResponse refuse_authentication(CoreService& service, std::string id, std::string_view method)
    LOCKS_EXCLUDED(service.state_lock);

// At the clean stop, with the service-state lock held: writes the deferred
// records and logs the refusals no line stands for yet.
void write_remaining_refusals(CoreService& service, uint64_t now)
    EXCLUSIVE_LOCKS_REQUIRED(service.state_lock);

}  // namespace kelvra
