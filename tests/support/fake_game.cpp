/*
 * Gives tests a Java game they can start in two ways: through a core, from a version and an
 * instance laid out on disk, or directly as a process of its own. Both ways run the same jar and
 * main class. Games that outlive their launcher are found by their working folder and killed.
 */
#include "tests/support/fake_game.h"

#include <signal.h>

#include "core/base/json.h"
#include "tests/support/core_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

const std::filesystem::path& fake_game_jar() {
  static const std::filesystem::path jar = KESTROVE_FAKE_GAME_JAR;
  return jar;
}

const std::filesystem::path& fake_agent_jar() {
  static const std::filesystem::path jar = KESTROVE_FAKE_AGENT_JAR;
  return jar;
}

const std::filesystem::path& fake_native_library() {
  static const std::filesystem::path library = KESTROVE_FAKE_NATIVE_LIBRARY;
  return library;
}

state::Instance lay_out_fake_game(const std::filesystem::path& data_dir,
                                  std::string_view minecraft_arguments) {
  const std::filesystem::path version = data_dir / "cache/versions/fake-1";
  // The folder, this file, the jar and the instance's version all use the id fake-1, and the index
  // file below is named after the assetIndex id; change one and the others must follow.
  write_file(version / "fake-1.json",
             json::compact(json::value{{"id", "fake-1"},
                                       {"mainClass", kFakeGameMainClass},
                                       {"libraries", json::array()},
                                       {"assetIndex", {{"id", "fake"}}},
                                       {"javaVersion", {{"majorVersion", 17}}},
                                       {"minecraftArguments", minecraft_arguments}}));
  // Without overwrite_existing a second call for the same data_dir would throw, because the jar is
  // already there.
  std::filesystem::copy_file(fake_game_jar(), version / "fake-1.jar",
                             std::filesystem::copy_options::overwrite_existing);
  write_file(data_dir / "cache/assets/indexes/fake.json", R"({"objects":{}})");
  const std::filesystem::path game_dir = data_dir / "instances/inst";
  std::filesystem::create_directories(game_dir);
  return {.id = "inst",
          .name = "Fake",
          .version = "fake-1",
          .loader = "原版",
          .game_dir = game_dir.string(),
          .managed = true,
          .memory_mb = 512};
}

OutsideGame::OutsideGame(const std::filesystem::path& folder, std::string_view plan) {
  // The plan has to be on disk before the process starts, since the game reads it from its working
  // folder.
  write_file(folder / "fake-game.txt", plan);
  CoreLaunch launch{.args = {"-cp", fake_game_jar().string(), kFakeGameMainClass},
                    .env = {{"JAVA_TOOL_OPTIONS", std::nullopt}},
                    .working_dir = folder};
  process_ = std::make_unique<CoreProcess>("/usr/bin/java", launch);
  process_->close_input();  // the game reads its input to the end first
}

OutsideGame::~OutsideGame() = default;

// Lines that don't match are read and dropped, so waits must follow the order in which the game
// prints.
std::optional<std::string> OutsideGame::wait_for(std::string_view prefix) {
  while (auto line = process_->read_line())
    if (line->starts_with(prefix)) return line;
  return std::nullopt;
}

void end_games_in(const std::filesystem::path& folder) {
  std::error_code error;
  // The cwd links under /proc give resolved paths, so the folder is resolved too before the two
  // are compared.
  const std::filesystem::path wanted = std::filesystem::canonical(folder, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names; skipping the rest also keeps std::stoi from throwing
    // on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path() / "cwd", unreadable) == wanted)
      ::kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
  }
}

}  // namespace test_support
