#pragma once
// What the core takes away from the environment of every Java it starts
// (the game, loader installers, collector trials), so that the Java runs as
// the launcher configured it rather than as the player's shell would.

#include <span>
#include <string_view>

namespace base {

// Options the JVM reads from the environment first, then what changes where
// it finds classes and native libraries.
inline constexpr std::string_view kRemovedVariables[] = {
    "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS",  "_JAVA_OPTIONS",
    "CLASSPATH",         "DYLD_LIBRARY_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
};

// The first three: the variables through which extra JVM options (a
// collector among them) arrive.
inline constexpr std::span<const std::string_view> kOptionVariables =
    std::span(kRemovedVariables).first(3);

}  // namespace base
