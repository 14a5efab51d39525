#pragma once
// The version of the operating system as the launcher stub reads it to pick
// a user interface.

namespace platform {

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// On macOS the system's own version. Here, where only the current desktop
// host exists, the version that picks it. Test builds take
// KESTROVE_TEST_SYSTEM_VERSION ("12" or "12.6.1") instead, so that either
// choice can be run.
SystemVersion system_version();

}  // namespace platform
