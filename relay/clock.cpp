#include "relay/clock.h"

#include "core/base/wall_clock.h"

namespace vantlock_relay {

std::uint64_t now() {
  return wall_clock::seconds();
}

}  // namespace vantlock_relay
