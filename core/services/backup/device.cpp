/*
 * Builds the JSON answer about this device's backup identity. The fingerprint decides whether
 * there is anything to bind a backup to, and the keychain item named after it decides whether a
 * key is reported. A missing fingerprint becomes part of the answer, not a failed result.
 */
#include "core/services/backup/device.h"

#include "core/base/json.h"
#include "core/process/hardware_probes.h"
#include "core/services/backup/identity.h"
#include "core/state/secrets.h"
#include "platform/platform_identity.h"

namespace services::backup {

Result<json::value> backup_device() {
  return device_answer(DeviceSources{});
}

Result<json::value> device_answer(const DeviceSources& sources) {
  auto fingerprint = sources.fingerprint ? sources.fingerprint() : process::fingerprint();
  json::object answer;
  if (!fingerprint) {
    answer["available"] = false;
    answer["error"] = fingerprint.error();
    return json::value(std::move(answer));
  }
  // Asked of the keychain itself: the cache may still hold an answer from
  // before another process enrolled.
  const std::string item = secret_item(*fingerprint);
  // Existence is enough here, so the secret's value is not read.
  const bool exists =
      sources.secret_exists ? sources.secret_exists(item) : state::secret_exists(item);
  answer["available"] = true;
  answer["fingerprint"] = *fingerprint;
  answer["key_available"] = exists;
  answer["protection"] = platform::this_platform().backup_protection;
  return json::value(std::move(answer));
}

}  // namespace services::backup
