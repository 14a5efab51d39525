/*
 * Checks the launcher snapshot against real folders in a temporary directory. One test covers the
 * choice of worlds, one compares a whole context with a golden text, and one removes the data
 * directory under a live state. Parts that depend on the machine or on the order of a folder
 * listing are replaced or sorted before the golden comparison, so that it gives the same answer
 * everywhere.
 */
#include "core/assistant/plans/launcher_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/state/app_state.h"
#include "platform/platform_identity.h"
#include "tests/support/json_values.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace assistant::plans {
namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::text;

// The 100 valid worlds all start with "w" and the entries that must be refused start with other
// letters, so the first character of a returned name is enough to tell them apart.
TEST(LauncherContext, WorldsAreRealFoldersWithALevelFileAtMostEighty) {
  test_support::TempDir dir;
  const fs::path saves = dir / "game/saves";
  for (int i = 0; i < 100; ++i)
    test_support::write_file(saves / ("w" + std::to_string(i)) / "level.dat", "x");
  // This lands in "game/other", beside "saves". It has a proper "level.dat", so when it is linked
  // into "saves" below, being a link is the only thing that can exclude it.
  test_support::write_file(saves / "../other/level.dat", "x");
  fs::create_directories(saves / "no-level");
  test_support::write_file(saves / "plain-file", "x");
  fs::create_directory_symlink(dir / "game/other", saves / "linked");
  const auto names = world_names(dir / "game");
  EXPECT_EQ(names.size(), 80u);
  // A set drops repeats, so 80 here as well shows that no world was listed twice.
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 80u);
  for (const std::string& name : names) EXPECT_EQ(name[0], 'w') << name;
  EXPECT_TRUE(world_names(dir / "missing").empty());
}

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(LauncherContext, AFixtureDataDirectoryGivesTheGoldenContext) {
  test_support::TempDir dir;
  // Set before the state is created; the second managed Java root in the golden text lies below
  // this folder.
  test_support::ScopedVariable config("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path data = dir / "data";
  auto state = state::AppState::create(data);
  ASSERT_TRUE(state) << state.error();
  // What the data directory holds besides what the state made of it.
  test_support::write_file(data / "themes/library.json", "not json");
  // Of these three additions only "notes.txt" appears in the golden tree; the ".git" folder and
  // the link must be left out.
  test_support::write_file(data / "notes.txt", "x");
  fs::create_directories(data / ".git");
  fs::create_symlink(data / "notes.txt", data / "notes-link");
  // One instance with 100 worlds and what is not one; one without "saves".
  const fs::path saves = dir / "a/saves";
  for (int i = 0; i < 100; ++i)
    test_support::write_file(saves / ("w" + std::to_string(i)) / "level.dat", "x");
  test_support::write_file(dir / "linked-world/level.dat", "x");
  fs::create_directory_symlink(dir / "linked-world", saves / "linked");
  fs::create_directories(saves / "no-level");
  test_support::write_file(saves / "plain-file", "x");
  // Filled by hand and not stored in the state, because launcher_context takes its instances from
  // this argument alone.
  state::Database snapshot;
  snapshot.instances.push_back({.id = "a",
                                .name = "A",
                                .version = "1.20.1",
                                .loader = "fabric",
                                .game_dir = (dir / "a").string(),
                                .memory_mb = 4096});
  snapshot.instances.push_back(
      {.id = "b", .name = "B", .version = "1.21", .game_dir = (dir / "b").string()});

  json::value context = launcher_context(**state, snapshot);
  // What the machine and the folder's own order decide is checked apart.
  json::value& memory = context.as_object()["memory"];
  ASSERT_TRUE(memory.is_object()) << memory;
  EXPECT_EQ(memory.as_object().size(), 3u);
  EXPECT_TRUE(at(memory, "total_mb").is_number() && at(memory, "available_mb").is_number());
  // The reading differs between machines, so after its shape is checked a fixed marker takes its
  // place.
  memory = "@memory";
  json::array& entries = context.as_object()["files"].as_object()["entries"].as_array();
  // The tree comes in listing order, which the file system decides; sorting by name makes it
  // comparable.
  std::ranges::sort(entries, {}, [](const json::value& entry) { return text(at(entry, "name")); });
  // Repeats the listing of the unchanged folder and takes the first 80 worlds. Sorting would not
  // do here, since the order also decides which 80 of the 100 are kept.
  json::array worlds;
  for (const auto& entry : fs::directory_iterator(saves))
    if (entry.path().filename().string()[0] == 'w' && worlds.size() < kMaxWorldsPerInstance)
      worlds.push_back(json::string(entry.path().filename().string()));

  // Markers starting with "@" stand for what is known only at run time. "@worlds" has no quotes
  // around it because a whole JSON array is put in its place.
  std::string golden =
      R"({"application_root":"@data","builtin_theme_ids":["ore","deep","moss","amethyst"],)"
      R"("files":{"entries":[{"directory":false,"name":"notes.txt"},)"
      R"({"directory":false,"name":"state-before-0.3.json"},)"
      R"({"directory":false,"name":"state.json"},{"directory":true,"name":"themes"}],)"
      R"("folder":"data"},)"
      R"("instances":[{"id":"a","loader":"fabric","memory_mb":4096,"name":"A","version":"1.20.1"},)"
      R"({"id":"b","loader":"","memory_mb":0,"name":"B","version":"1.21"}],)"
      R"("managed_java_roots":["@data/runtimes","@config/app.vantlock.launcher/runtimes"],)"
      R"("memory":"@memory","platform":"@platform","themes":null,)"
      R"("worlds":[{"instance":"a","worlds":@worlds},{"instance":"b","worlds":[]}]})";
  replace_all(golden, "@data", data.string());
  replace_all(golden, "@config", (dir / "config").string());
  replace_all(golden, "@platform", platform::this_platform().platform_name);
  replace_all(golden, "@worlds", json::compact(worlds));
  EXPECT_EQ(json::compact(context), golden);
}

TEST(LauncherContext, AnUnusableDataDirectoryGivesNoFiles) {
  test_support::TempDir dir;
  auto state = state::AppState::create(dir / "data");
  ASSERT_TRUE(state) << state.error();
  // The state object stays alive while its folder disappears, so only the reading of the tree
  // meets the missing directory.
  fs::remove_all(dir / "data");
  const json::value context = launcher_context(**state, state::Database{});
  // A tree that cannot be read is null, whereas a snapshot without instances still gives an empty
  // array.
  EXPECT_EQ(at(context, "files"), json::value(nullptr));
  EXPECT_EQ(at(context, "instances"), json::value(json::array()));
}

}  // namespace
}  // namespace assistant::plans
