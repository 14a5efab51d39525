#include "core/legacy/legacy_bootstrap.h"

#include <cstdio>
#include <cstdlib>

namespace legacy {

void run(int, char**) {
  // The window shell does not exist yet: say so plainly instead of pretending to start.
  std::fprintf(stderr, "%s\n", kNotAvailable);
  std::exit(1);
}

}  // namespace legacy
