/*
 * Supplies the relay library's time by forwarding to the core clock.
 */
#include "relay/clock.h"

#include "core/base/wall_clock.h"

namespace relay {

std::uint64_t now() {
  return base::seconds();
}

}  // namespace relay
