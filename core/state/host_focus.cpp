/*
 * Holds one process-wide atomic flag, readable from several threads without a lock.
 */
#include "core/state/host_focus.h"

namespace state {
std::atomic<bool> HOST_FOCUSED{true};
}
