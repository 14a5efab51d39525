#pragma once
// What the pages learn of this computer's place in the cloud backup: whether
// it has a fingerprint to bind backups to and whether its secret exists.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace services::backup {

// Where the device answer looks; the machine and its keychain by default.
struct DeviceSources {
  std::function<Result<std::string>()> fingerprint;          // process::fingerprint when empty
  std::function<bool(std::string_view item)> secret_exists;  // state::secret_exists when empty
};

// {"available": false, "error"} without a fingerprint, else {"available":
// true, "fingerprint", "key_available", "protection"}. Never fails.
Result<json::value> backup_device();
Result<json::value> device_answer(const DeviceSources& sources);

}  // namespace services::backup
