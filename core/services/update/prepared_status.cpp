/*
 * Flattens a prepared update's status into one JSON object for the pages, keeping nothing between
 * calls.
 */
#include "core/services/update/prepared_status.h"

#include "core/base/json.h"

namespace services::update {

json::value to_json(const PreparedUpdateStatus& status) {
  json::object out;
  out["phase"] = status.phase;
  // Both branches are json::value because a conditional needs one common type; the key is written
  // even when the optional is empty.
  out["version"] = status.version ? json::value(*status.version) : json::value(nullptr);
  out["silent_update"] = status.silent_update;
  out["ready"] = status.ready;
  out["received"] = status.received;
  out["total"] = status.total ? json::value(*status.total) : json::value(nullptr);
  out["error"] = status.error ? json::value(*status.error) : json::value(nullptr);
  out["installed_version"] = status.installed_version;
  out["updated_to"] = status.updated_to ? json::value(*status.updated_to) : json::value(nullptr);
  return out;
}

}  // namespace services::update
