/*
 * Gives each thread its own count of barring locks held, starting at zero.
 */
#include "protocol/mutex.h"

namespace kelvra::mutex_detail {

thread_local std::size_t barring_locks_held = 0;

}  // namespace kelvra::mutex_detail
