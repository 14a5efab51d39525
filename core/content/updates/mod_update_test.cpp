/*
 * Runs whole updates against the fixture's catalogue and looks at what is left in the mods folder.
 * `prepare` writes a mod and lets the checker record it, because an update relies on that cache;
 * `update` then runs the coroutine to its end. The tests cover a successful replacement, refusals
 * that must leave the files alone, and the rollback of a swap whose steps are made to fail.
 * Injected faults are global to the process, so the fixture clears them after each test.
 */
#include "core/content/updates/mod_update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/base/digests.h"
#include "core/content/updates/update_cache.h"
#include "core/content/updates/update_checker.h"
#include "core/state/app_state.h"
#include "tests/support/catalogue_instance.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"

namespace content::updates {

namespace fs = std::filesystem;
using test_support::CatalogueProject;
using test_support::CatalogueVersion;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string kOld = "old mod bytes";
const std::string kNew = "new mod bytes";

// The cast matters because std::toupper is undefined for negative values other than EOF, which a
// plain char can hold.
std::string upper_hex(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ModUpdate : public test_support::CatalogueInstance {
 protected:
  void SetUp() override {
    CatalogueInstance::SetUp();
    ::setenv("KESTROVE_TEST_PACING", "0", 1);
    // v1 has the same bytes that `prepare` writes into the mods folder, and v2 is the version the
    // tests expect in their place.
    catalogue.add(CatalogueProject{
        .id = "P1",
        .slug = "example",
        .title = "Example",
        .versions = {
            CatalogueVersion{.id = "v1", .files = {{.filename = "example.jar", .content = kOld}}},
            CatalogueVersion{.id = "v2",
                             .files = {{.filename = "example-2.jar", .content = kNew}}}}});
  }
  void TearDown() override {
    // Also runs when an ASSERT has ended a test early, so a fault cannot leak into the next one.
    content::updates::set_swap_fault({});
    ::unsetenv("KESTROVE_TEST_PACING");
  }
  // A mods folder holding only `name`, as the checker has seen it.
  void prepare(const std::string& name = "example.jar") {
    fs::remove_all(game_dir / "mods");
    write_file(game_dir / "mods" / name, kOld);
    auto app = std::make_shared<test_support::RecordingApp>(state);
    // Without this check there is no cache row and `update` would stop at kNotChecked. A failing
    // ASSERT returns from `prepare` only; the calling test goes on.
    ASSERT_TRUE(test_support::run_task(content::updates::check(app, "inst")));
  }
  Result<void> update(const std::string& name = "example.jar") {
    return test_support::run_task(content::updates::instance_mod_update(*state, "inst", name));
  }
  // Lists every entry, temporary names included, so a leftover from the swap makes a comparison
  // fail.
  std::set<std::string> mods() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(game_dir / "mods"))
      names.insert(entry.path().filename().string());
    return names;
  }
  fs::path downloads() { return dir / "data/downloads/mod-updates"; }
};

TEST_F(ModUpdate, ReplacesTheFileAndLeavesNothingBehind) {
  prepare();
  ASSERT_TRUE(update());
  EXPECT_EQ(mods(), std::set<std::string>{"example-2.jar"});
  EXPECT_EQ(read_file(game_dir / "mods/example-2.jar"), kNew);
  // The folder for all updates remains, but the uuid folder made for this one must be gone.
  EXPECT_TRUE(fs::is_empty(downloads()));

  // The second round starts from a disabled mod, whose suffix has to carry over to the new file
  // name.
  prepare("example.jar.disabled");
  ASSERT_TRUE(update("example.jar.disabled"));
  EXPECT_EQ(mods(), std::set<std::string>{"example-2.jar.disabled"});
}

TEST_F(ModUpdate, ACatalogueHashInUpperCaseStillVerifiesTheCopy) {
  // The catalogue gives u2's checksum in capitals. Unless it is lowered first, comparing it with
  // the hash computed from the copied file would end in kCopyMismatch.
  catalogue.add(CatalogueProject{
      .id = "P3",
      .slug = "upper",
      .title = "Upper",
      .versions = {
          CatalogueVersion{.id = "u1", .files = {{.filename = "upper.jar", .content = "u1"}}},
          CatalogueVersion{.id = "u2",
                           .files = {{.filename = "upper-2.jar",
                                      .content = "u2",
                                      .sha1 = upper_hex(base::sha1_hex("u2"))}}}}});
  fs::remove_all(game_dir / "mods");
  write_file(game_dir / "mods/upper.jar", "u1");
  auto app = std::make_shared<test_support::RecordingApp>(state);
  ASSERT_TRUE(test_support::run_task(content::updates::check(app, "inst")));
  ASSERT_TRUE(update("upper.jar"));
  EXPECT_EQ(mods(), std::set<std::string>{"upper-2.jar"});
}

TEST_F(ModUpdate, RefusalsComeBeforeAnythingIsTouched) {
  prepare();
  EXPECT_EQ(update("other.jar").error(), content::updates::kNotChecked);

  ASSERT_TRUE(
      state->running_games.lock().value()->emplace("inst", state::RunningGame{.pid = 1}).second);
  // Empties the request log so that the check below sees only what this update sends. An empty
  // list then proves that a running game is noticed before the catalogue is asked.
  catalogue.clear_log();
  EXPECT_EQ(update().error(), content::updates::kGameRunning);
  EXPECT_TRUE(catalogue.api_targets().empty());
  // The game has to be gone again, or the next refusal would be kGameRunning and not the one under
  // test.
  state->running_games.lock().value()->clear();

  // The cache still holds the hash of the unedited bytes, so the update must refuse and keep the
  // player's edit.
  write_file(game_dir / "mods/example.jar", kOld + " edited by the player");
  EXPECT_EQ(update().error(), content::updates::kChangedSinceCheck);
  EXPECT_EQ(mods(), std::set<std::string>{"example.jar"});
  EXPECT_EQ(read_file(game_dir / "mods/example.jar"), kOld + " edited by the player");
  // The missing folder shows that the refusal came before any download was started.
  EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(ModUpdate, TheRecordedVersionIdIsEncodedIntoThePath) {
  prepare();
  auto cache = content::updates::read(dir / "data", "inst");
  // Put into the path as it stands, this id would lead to another endpoint with a query. Encoded,
  // its slashes become %2F, the question mark %3F and the equals sign %3D, so it stays one path
  // segment.
  cache.rows[0].update->version_id = "../project/P1?x=1";
  ASSERT_TRUE(content::updates::write(dir / "data", "inst", cache));
  catalogue.clear_log();
  EXPECT_FALSE(update());
  EXPECT_EQ(catalogue.api_targets(),
            std::vector<std::string>{"/version/..%2Fproject%2FP1%3Fx%3D1"});
  EXPECT_EQ(mods(), std::set<std::string>{"example.jar"});
}

TEST_F(ModUpdate, EachRollbackSaysWhereTheOldModIs) {
  // Each case names the steps that fail, how the error begins, and what remains. With
  // "new-in-place" alone the old mod returns to its name; when "old-back" fails too, only the
  // aside file is left. With "old-removed" alone the swap is undone; when "new-removed" fails too,
  // the new mod and the aside file both stay.
  struct Case {
    std::set<std::string> failing;
    std::string sentence_start;
    std::set<std::string> left;  // besides the temporary old file, when kept
    bool old_kept_aside;
  } cases[] = {
      {{"new-in-place"}, "更新未完成，已恢复原模组：", {"example.jar"}, false},
      {{"new-in-place", "old-back"}, "更新未完成，原模组暂存在 ", {}, true},
      {{"old-removed"}, "旧模组正被占用，已恢复原模组。请退出游戏后重试：", {"example.jar"}, false},
      {{"old-removed", "new-removed"}, "更新替换后无法清理临时旧文件 ", {"example-2.jar"}, true},
  };
  for (const auto& c : cases) {
    prepare();
    // `failing` is captured by copy, so the stored function does not depend on the loop's case.
    // Steps that are not in the set run for real.
    content::updates::set_swap_fault(
        [failing = c.failing](std::string_view step) -> std::optional<int> {
          if (failing.contains(std::string(step))) return EBUSY;
          return std::nullopt;
        });
    auto result = update();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.sentence_start)) << result.error();
    // Only `left` is filled from the folder; `aside` starts empty and collects the temporary old
    // names.
    std::set<std::string> left = mods(), aside;
    for (const auto& name : left)
      if (name.starts_with(".kestrove-old-")) aside.insert(name);
    // Erased in a loop of its own, because erasing from `left` while iterating over it would
    // invalidate the iterator.
    for (const auto& name : aside) left.erase(name);
    EXPECT_EQ(left, c.left) << c.sentence_start;
    EXPECT_EQ(aside.size(), c.old_kept_aside ? 1u : 0u) << c.sentence_start;
    if (c.old_kept_aside) {
      // The player needs the full path to find the old mod, so the file name alone would not be
      // enough.
      EXPECT_NE(result.error().find((game_dir / "mods" / *aside.begin()).string()),
                std::string::npos);
    }
    content::updates::set_swap_fault({});
  }
}

TEST_F(ModUpdate, MissingRequiredDependencyStopsTheUpdate) {
  // n2, the update for needs.jar, requires project LIB, while n1 requires nothing. The installed
  // mod is therefore fine as it is, and only the update is refused.
  catalogue.add(CatalogueProject{
      .id = "P2",
      .slug = "needs",
      .title = "Needs",
      .versions = {
          CatalogueVersion{.id = "n1", .files = {{.filename = "needs.jar", .content = "n1"}}},
          CatalogueVersion{.id = "n2",
                           .files = {{.filename = "needs-2.jar", .content = "n2"}},
                           .dependencies = {test_support::requires_project("LIB")}}}});
  catalogue.add(
      CatalogueProject{.id = "LIB",
                       .slug = "lib",
                       .title = "Lib",
                       .versions = {CatalogueVersion{
                           .id = "l1", .files = {{.filename = "lib.jar", .content = "lib"}}}}});
  fs::remove_all(game_dir / "mods");
  write_file(game_dir / "mods/needs.jar", "n1");
  write_file(game_dir / "mods/lib.jar.disabled", "lib");
  auto app = std::make_shared<test_support::RecordingApp>(state);
  ASSERT_TRUE(test_support::run_task(content::updates::check(app, "inst")));
  // The only copy of the library is disabled: the dependency is not met.
  EXPECT_EQ(update("needs.jar").error(), content::updates::kNeedsDependencies);
  // Neither file was renamed, enabled or replaced by the refused update.
  EXPECT_EQ(mods(), (std::set<std::string>{"needs.jar", "lib.jar.disabled"}));
}

}  // namespace

}  // namespace content::updates
