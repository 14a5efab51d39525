#pragma once
// The fake game: a jar built from tests/support/fake_game at build time
// whose main class FakeGame reports how it was started and then does what
// fake-game.txt in its working folder says (see FakeGame.java).

#include <filesystem>

namespace test_support {

inline constexpr const char* kFakeGameMainClass = "FakeGame";

const std::filesystem::path& fake_game_jar();

}  // namespace test_support
