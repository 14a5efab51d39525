/*
 * Runs the same relative texts through one ConfinedJoins and through base::safe_relative, and
 * expects equal results, errors included.
 */
#include "core/game/versions/confined_joins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/paths.h"
#include "tests/support/temp_dir.h"

namespace game::versions {

namespace fs = std::filesystem;
using test_support::write_file;

namespace {

// Every answer, first or repeated, is the one the single join gives.
TEST(ConfinedJoins, AnswerAsTheSingleJoinDoes) {
  test_support::TempDir root;
  write_file(root / "libraries/org/a/a.jar", "jar");
  write_file(root / "libraries/plain.txt", "x");
  write_file(root / "outside/secret.jar", "x");
  // A link inside the root gives two of the texts below a link to meet, once as a middle component
  // and once as the last one.
  fs::create_directory_symlink(root / "outside", root / "libraries/org/linked");
  const char* texts[] = {
      "libraries/org/a/a.jar",
      "libraries/org/a/missing.jar",
      "libraries/org/b/c/d.jar",
      "libraries/org/linked/secret.jar",
      "libraries/org/linked",
      "libraries/plain.txt/inside.jar",
      "libraries//org/a/a.jar",
      "libraries/./org/a/a.jar",
      "./libraries/org/a/a.jar",
      "libraries/org/../../x.jar",
      "/etc/passwd",
      "libraries\\org\\a.jar",
      "libraries/c:/a.jar",
      "",
      "libraries/org/a/a.jar/",
      "libraries/org/a",
  };
  // The second base does not exist, so its canonical form stays empty and the joins fall back to
  // the single join.
  for (const fs::path& base : {root.path(), root.path() / "absent"}) {
    // One object serves both rounds, so the second round is answered with the folders remembered
    // from the first. A fresh object per round would leave that reuse untested.
    game::versions::ConfinedJoins joins(base);
    for (int round = 0; round < 2; ++round)
      for (const char* text : texts)
        EXPECT_EQ(joins.join(text), base::safe_relative(base, text))
            << text << " under " << base << ", round " << round;
  }
}

}  // namespace

}  // namespace game::versions
