#include "core/assistant/plans/launcher_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/state/app_state.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;
using test_support::at;

TEST(LauncherContext, WorldsAreRealFoldersWithALevelFileAtMostEighty) {
  test_support::TempDir dir;
  const fs::path saves = dir / "game/saves";
  for (int i = 0; i < 100; ++i)
    test_support::write_file(saves / ("w" + std::to_string(i)) / "level.dat", "x");
  test_support::write_file(saves / "../other/level.dat", "x");
  fs::create_directories(saves / "no-level");
  test_support::write_file(saves / "plain-file", "x");
  fs::create_directory_symlink(dir / "game/other", saves / "linked");
  const auto names = world_names(dir / "game");
  EXPECT_EQ(names.size(), 80u);
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 80u);
  for (const std::string& name : names) EXPECT_EQ(name[0], 'w') << name;
  EXPECT_TRUE(world_names(dir / "missing").empty());
}

TEST(LauncherContext, HoldsEveryMemberAndNullsWhatCannotBeRead) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir / "data");
  ASSERT_TRUE(state) << state.error();
  state::Database snapshot;
  snapshot.instances.push_back({.id = "a",
                                .name = "A",
                                .version = "1.20.1",
                                .loader = "fabric",
                                .game_dir = (dir / "game").string(),
                                .memory_mb = 4096});
  test_support::write_file(dir / "game/saves/World/level.dat", "x");
  test_support::write_file(dir / "data/themes/library.json", "not json");
  const json::value context = launcher_context(**state, snapshot, nullptr);
  std::vector<std::string> keys;
  for (const auto& member : context.as_object()) keys.emplace_back(member.key());
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"application_root", "builtin_theme_ids", "files",
                                            "instances", "managed_java_roots", "memory", "platform",
                                            "themes", "worlds"}));
  EXPECT_EQ(at(context, "instances"), (json::value{{{"id", "a"},
                                                    {"loader", "fabric"},
                                                    {"memory_mb", 4096},
                                                    {"name", "A"},
                                                    {"version", "1.20.1"}}}));
  EXPECT_EQ(at(context, "worlds"), (json::value{{{"instance", "a"}, {"worlds", {"World"}}}}));
  EXPECT_EQ(at(context, "themes"), json::value(nullptr));
  EXPECT_EQ(at(context, "files"), json::value(nullptr));
  EXPECT_EQ(at(context, "builtin_theme_ids"), (json::value{"ore", "deep", "moss", "amethyst"}));
  EXPECT_EQ(at(context, "application_root"), json::value((dir / "data").string()));
  ASSERT_TRUE(at(context, "managed_java_roots").is_array());
  EXPECT_TRUE(test_support::text(at(context, "managed_java_roots", 0)).ends_with("/runtimes"));
}

}  // namespace
}  // namespace assistant::plans
