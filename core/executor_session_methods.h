#pragma once

#include "core/method_table.h"

namespace kelvra {

// "executor.session.*": policy, claim, heartbeat, release, cancel.observe, cancel.ack,
// complete.readonly, complete.checkpointed, resume.checkpointed.
void register_executor_session_methods(MethodTable& table);

}  // namespace kelvra
