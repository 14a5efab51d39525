#pragma once
// Where the system keeps its Java installations.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Standard output of the system's Java-home tool when it ends with status 0
// (macOS: /usr/libexec/java_home). Linux has no such tool: nothing.
std::optional<std::string> system_java_home_output();

// Folders where the system's packages install Java homes, searched after the
// launcher's own list (macOS: none beyond that list; Linux: /usr/lib/jvm).
std::vector<std::filesystem::path> system_java_folders();

}  // namespace platform
