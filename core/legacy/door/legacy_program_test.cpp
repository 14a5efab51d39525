// The setup's pure steps: the data directory, the offline start's id and the
// embedded window list.

#include "core/legacy/door/legacy_program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/legacy/app_context.h"
#include "tests/support/temp_dir.h"

namespace legacy::door {
namespace {

TEST(LegacySetup, TakesTheDataDirectoryFromThePreviewVariableOrTheUsersFolder) {
  // The case without a preview expects a folder under XDG_CONFIG_HOME, so that variable points to
  // a temporary directory and the result does not depend on the user's own settings.
  test_support::TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  struct Case {
    std::optional<std::string> preview;
    Result<std::filesystem::path> expected;
  };
  // The path with ".." must come back unchanged, which shows that nothing normalises it. Empty
  // text differs from nullopt: the variable is then set, but not absolute.
  const std::vector<Case> cases = {
      {std::nullopt, home.path() / "app.vantlock.launcher"},
      {"/any/where/../exactly", std::filesystem::path("/any/where/../exactly")},
      {"data", fail(std::string(kDataDirNotAbsolute))},
      {"", fail(std::string(kDataDirNotAbsolute))},
  };
  for (const Case& c : cases) {
    // nullopt has to remove the variable, or the value of an earlier case would still be in force.
    if (c.preview)
      ::setenv("KESTROVE_PREVIEW_DATA_DIR", c.preview->c_str(), 1);
    else
      ::unsetenv("KESTROVE_PREVIEW_DATA_DIR");
    EXPECT_EQ(legacy_data_dir(kIdentifier), c.expected) << c.preview.value_or("-");
  }
  ::unsetenv("KESTROVE_PREVIEW_DATA_DIR");
}

TEST(LegacySetup, RecognisesTheOfflineStartOnlyAsTheFirstArgument) {
  using Arguments = std::vector<std::string>;
  using Outcome = Result<std::optional<std::string>>;
  EXPECT_EQ(offline_instance(Arguments{}), Outcome(std::nullopt));
  EXPECT_EQ(offline_instance(Arguments{"--launch-offline", "abc", "x"}),
            Outcome(std::optional<std::string>("abc")));
  // A flag in second place or in other letter case is an ordinary start, not an error.
  EXPECT_EQ(offline_instance(Arguments{"x", "--launch-offline", "abc"}), Outcome(std::nullopt));
  EXPECT_EQ(offline_instance(Arguments{"--Launch-Offline", "abc"}), Outcome(std::nullopt));
  EXPECT_EQ(offline_instance(Arguments{"--launch-offline"}),
            Outcome(fail(std::string(kMissingInstanceId))));
}

TEST(LegacySetup, ReadsTheEmbeddedWindowListAndRefusesADamagedOne) {
  auto windows = window_list(inner_context().windows);
  // Asserted rather than expected, since the lines below dereference the result.
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 1u);
  const auto& main = windows->front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Kestrove");
  EXPECT_EQ(main.width, 1220);
  EXPECT_EQ(main.height, 820);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 620);
  // The texts fail at different checks: the first two do not parse, "[]" has no window, "{}" is no
  // array, then the sizes are missing, and last the width is negative.
  for (std::string_view damaged :
       {"", "[", "[]", "{}", R"([{"title":"K"}])", R"([{"title":"K","width":-1,"height":5}])"})
    EXPECT_EQ(window_list(damaged), fail(std::string(kWindowConfigurationBroken))) << damaged;
}

}  // namespace
}  // namespace legacy::door
