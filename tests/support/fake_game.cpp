#include "tests/support/fake_game.h"

#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

const std::filesystem::path& fake_game_jar() {
  static const std::filesystem::path jar = KESTROVE_FAKE_GAME_JAR;
  return jar;
}

const std::filesystem::path& fake_native_library() {
  static const std::filesystem::path library = KESTROVE_FAKE_NATIVE_LIBRARY;
  return library;
}

OutsideGame::OutsideGame(const std::filesystem::path& folder, std::string_view plan) {
  write_file(folder / "fake-game.txt", plan);
  CoreLaunch launch{.args = {"-cp", fake_game_jar().string(), kFakeGameMainClass},
                    .env = {{"JAVA_TOOL_OPTIONS", std::nullopt}},
                    .working_dir = folder};
  process_ = std::make_unique<CoreProcess>("/usr/bin/java", launch);
  process_->close_input();  // the game reads its input to the end first
}

OutsideGame::~OutsideGame() = default;

std::optional<std::string> OutsideGame::wait_for(std::string_view prefix) {
  while (auto line = process_->read_line())
    if (line->starts_with(prefix)) return line;
  return std::nullopt;
}

}  // namespace test_support
