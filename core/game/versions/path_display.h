#pragma once
// How paths are shown to the player, stored as text and compared.

#include <filesystem>
#include <string>

namespace game::versions {

// The path as text (invalid UTF-8 replaced by U+FFFD), without the
// extended-length prefixes some platforms put in front.
std::string display(const std::filesystem::path& path);

// Whether two paths name the same place once symbolic links are resolved;
// when either cannot be resolved, only byte-identical texts count as equal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace game::versions
