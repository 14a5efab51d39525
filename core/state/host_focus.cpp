#include "core/state/host_focus.h"

namespace rpc {
std::atomic<bool> HOST_FOCUSED{true};
}
