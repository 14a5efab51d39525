#pragma once
// The fake game: a jar built from tests/support/fake_game at build time
// whose main class FakeGame reports how it was started and then does what
// fake-game.txt in its working folder says (see FakeGame.java).

#include <filesystem>

namespace test_support {

inline constexpr const char* kFakeGameMainClass = "FakeGame";

const std::filesystem::path& fake_game_jar();

// A shared object this machine's JVM can load, built at build time; the
// fake game loads every library of its system in its library path.
inline constexpr const char* kFakeNativeName = "libkestrove_fake_native.so";
const std::filesystem::path& fake_native_library();

}  // namespace test_support
