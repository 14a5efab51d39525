#include "tests/support/fake_game.h"

namespace test_support {

const std::filesystem::path& fake_game_jar() {
  static const std::filesystem::path jar = KESTROVE_FAKE_GAME_JAR;
  return jar;
}

const std::filesystem::path& fake_native_library() {
  static const std::filesystem::path library = KESTROVE_FAKE_NATIVE_LIBRARY;
  return library;
}

}  // namespace test_support
