/*
 * Linux answers: no Java-home tool output, and one package folder to search.
 */
#include "platform/java_locations.h"

namespace platform {

std::optional<std::string> system_java_home_output() {
  return std::nullopt;
}

std::vector<std::filesystem::path> system_java_folders() {
  return {"/usr/lib/jvm"};
}

}  // namespace platform
