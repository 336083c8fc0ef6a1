#pragma once
// Every parsed request goes through `dispatch_method`: owner-token check,
// method lookup, the method's case; the answer always carries the request's id.

#include "core/core_state.h"
#include "core/method_table.h"
#include "protocol/wire_protocol.h"

namespace kelvra {

// The complete table of the Core: every method family registers here.
MethodTable build_method_table();

// Never fails: every failure is an `error_response` with the request's id.
// Runs on the connection's thread.
CoreResponse dispatch_method(CoreRequest request, CoreService& service);

}  // namespace kelvra
