#include "core/services/host_update.h"

namespace host_update {
std::atomic<bool> HANDOFF{false};
std::atomic<bool> EXIT_REQUESTED{false};
}  // namespace host_update
