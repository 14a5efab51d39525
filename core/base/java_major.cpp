/*
 * Reads the nested version number and falls back to the default when either member is missing or
 * unfit.
 */
#include "core/base/java_major.h"

#include "core/base/json.h"

namespace base {

std::uint64_t required_java_major(const json::value& version_document) {
  if (const json::value* java = json::member(version_document, "javaVersion"))
    if (auto major = json::uint_member(*java, "majorVersion")) return *major;
  return kDefaultJavaMajor;
}

}  // namespace base
