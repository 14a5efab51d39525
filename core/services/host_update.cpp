#include "core/services/host_update.h"

namespace services {
std::atomic<bool> HANDOFF{false};
std::atomic<bool> EXIT_REQUESTED{false};
}  // namespace services
