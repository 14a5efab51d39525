/*
 * Looks up javaVersion.majorVersion in a parsed version document and answers kDefaultJavaMajor
 * when a level is absent or has the wrong type, so callers get a number without error handling.
 */
#include "core/state/java_major.h"

#include <nlohmann/json.hpp>

namespace minecraft {

std::uint64_t required_java_major(const nlohmann::json& version_document) {
  if (!version_document.is_object()) return kDefaultJavaMajor;
  auto java = version_document.find("javaVersion");
  if (java == version_document.end() || !java->is_object()) return kDefaultJavaMajor;
  auto major = java->find("majorVersion");
  if (major == java->end() || !major->is_number_unsigned()) return kDefaultJavaMajor;
  return major->get<std::uint64_t>();
}

}  // namespace minecraft
