#include "core/game/install/companion_jars.h"

#ifdef KESTROVE_TESTING
#include <cstdlib>
#include <filesystem>

#include "core/base/file_read.h"
#include "core/game/install/companion_mod.h"
#endif

namespace game::install {

std::optional<std::string> carried_build([[maybe_unused]] std::string_view base_version) {
#ifdef KESTROVE_TESTING
  constexpr std::size_t kStandInCap = 16 << 20;
  const char* folder = std::getenv("KESTROVE_TEST_COMPANION_BUILDS");
  // Only a game id names a file, so the version can't lead out of the folder.
  if (!folder || !*folder || !game_id(base_version)) return std::nullopt;
  auto read = base::read_file_up_to(
      std::filesystem::path(folder) / (std::string(base_version) + ".jar"), kStandInCap);
  if (read && *read && !(*read)->empty()) return std::move(**read);
#endif
  return std::nullopt;
}

}  // namespace game::install
