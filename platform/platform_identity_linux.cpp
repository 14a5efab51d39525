#include <sys/utsname.h>

#include "platform/platform_identity.h"

namespace platform {

const PlatformIdentity& this_platform() {
  // A version file holds hundreds of rules; the machine is read once.
  static const PlatformIdentity identity = [] {
    struct utsname names {};
    if (::uname(&names) != 0) return linux_identity("", "");
    // The release as `uname -r` prints it, line end included: the text
    // version-file patterns have always been matched against.
    return linux_identity(names.machine, std::string(names.release) + "\n");
  }();
  return identity;
}

}  // namespace platform
