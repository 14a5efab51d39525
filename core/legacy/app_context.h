#pragma once
// What the application is, as the headless server and the legacy GUI both
// announce it.

#include <string_view>

namespace legacy {

inline constexpr std::string_view kIdentifier = "app.vantlock.launcher";
inline constexpr std::string_view kVersion = "0.6.22";

}  // namespace legacy
