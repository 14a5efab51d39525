#pragma once
// The fake game: a jar built from tests/support/fake_game at build time
// whose main class FakeGame reports how it was started and then does what
// fake-game.txt in its working folder says (see FakeGame.java).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/records.h"

namespace test_support {

inline constexpr const char* kFakeGameMainClass = "FakeGame";

const std::filesystem::path& fake_game_jar();

// A premain jar that stands in for the authentication agent; it prints
// "AGENT <argument>" and the properties set for it when the game starts.
const std::filesystem::path& fake_agent_jar();

// A shared object this machine's JVM can load, built at build time; the
// fake game loads every library of its system in its library path.
inline constexpr const char* kFakeNativeName = "libkestrove_fake_native.so";
const std::filesystem::path& fake_native_library();

// Lays the fake game out in data_dir/"cache" as version "fake-1" (Java 17, no
// libraries, an empty asset index, these legacy game arguments) and returns
// the managed instance "inst" of it, playing in data_dir/"instances/inst",
// which is made. Launching that instance starts the fake game.
state::Instance lay_out_fake_game(const std::filesystem::path& data_dir,
                                  std::string_view minecraft_arguments);

// Kills the games left running in `folder` (their working folder) once the
// launcher that started them has gone.
void end_games_in(const std::filesystem::path& folder);

class CoreProcess;

// The fake game started by a test itself, not by a core, as a game of
// another launcher would be: `plan` becomes fake-game.txt in `folder`, where
// it runs. Killed when the object goes away.
class OutsideGame {
 public:
  OutsideGame(const std::filesystem::path& folder, std::string_view plan);
  ~OutsideGame();
  OutsideGame(const OutsideGame&) = delete;
  OutsideGame& operator=(const OutsideGame&) = delete;

  // The next line of its output that starts with `prefix`; nothing when the
  // game ends or goes quiet first.
  std::optional<std::string> wait_for(std::string_view prefix);

 private:
  std::unique_ptr<CoreProcess> process_;
};

}  // namespace test_support
