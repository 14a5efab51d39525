/*
 * Drives rpc::checked_settings from a baseline that passes and pins both of its results: the
 * sentence of the first failed check, or the settings in the form they are stored. The first test
 * is a table whose rows alter a copy of the baseline and name the refusal they expect, with
 * accepted bounds beside refused neighbours. The second sends one untidy but acceptable value
 * through and compares the fields that come back. Both create real directories, because the
 * automation directory is checked against the disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "core/assistant/provider/provider_base.h"
#include "core/assistant/provider/provider_client.h"
#include "core/net/service_addresses.h"
#include "core/rpc/state_commands.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;

namespace {

// Everything here must pass by itself, or a row would be answered with another field's sentence.
// "Player_1" has 8 characters, between the refused 2 and the accepted 16.
state::Settings valid() {
  state::Settings settings = state::Settings::defaults();
  settings.player_name = "Player_1";
  return settings;
}

TEST(CheckedSettings, EachStepRefusesWithItsSentenceAndTheBoundsPass) {
  test_support::TempDir dir;
  test_support::write_file(dir / "plain-file", "");
  fs::create_directories(dir / "home/project");
  fs::create_directory_symlink(dir / "home/project", dir / "link");
  ::setenv("HOME", (dir / "home").c_str(), 1);

  using Change = std::function<void(state::Settings&)>;
  struct Case {
    const char* what;
    // A std::function rather than a function pointer, since the automation rows capture `dir`.
    Change change;
    std::string_view refusal;  // empty: accepted
  };
  const std::string_view threads(rpc::kDownloadThreadsInvalid);
  const std::string_view memory(state::kMemoryInvalid);
  const std::string_view behaviour(rpc::kLauncherBehaviorInvalid);
  const std::string_view language(rpc::kLanguageUnsupported);
  const std::string_view name(rpc::kPlayerNameInvalid);
  const std::string_view model_id(rpc::kModelMissing);
  const std::string_view unreadable(rpc::kAutomationDirUnreadable);
  // One sentence answers three cases: the root, the home directory set through HOME above, and a
  // path that exists but is a plain file. A path that does not exist gets `unreadable` instead.
  const std::string_view broad(rpc::kAutomationDirTooBroad);
  // Threads pass from 1 to 32. Memory passes from 512 to 32768 and also at 0, so 511 is refused
  // although the smaller 0 is not.
  const Case cases[] = {
      {"threads 0", [](auto& s) { s.download_threads = 0; }, threads},
      {"threads 33", [](auto& s) { s.download_threads = 33; }, threads},
      {"threads 1", [](auto& s) { s.download_threads = 1; }, ""},
      {"threads 32", [](auto& s) { s.download_threads = 32; }, ""},
      {"memory 0", [](auto& s) { s.memory_mb = 0; }, ""},
      {"memory 512", [](auto& s) { s.memory_mb = 512; }, ""},
      {"memory 32768", [](auto& s) { s.memory_mb = 32768; }, ""},
      {"memory 511", [](auto& s) { s.memory_mb = 511; }, memory},
      {"memory 32769", [](auto& s) { s.memory_mb = 32769; }, memory},
      {"behaviour", [](auto& s) { s.launcher_behavior = "Minimize"; }, behaviour},
      {"language case", [](auto& s) { s.language = "zh-cn"; }, language},
      {"language en", [](auto& s) { s.language = "en"; }, ""},
      {"language ru", [](auto& s) { s.language = "ru"; }, ""},
      {"name of 2", [](auto& s) { s.player_name = "ab"; }, name},
      {"name with hyphen", [](auto& s) { s.player_name = "a-bc"; }, name},
      {"name of 16", [](auto& s) { s.player_name = std::string(16, 'n'); }, ""},
      {"model of 121", [](auto& s) { s.model = std::string(121, 'm'); }, model_id},
      {"model of spaces", [](auto& s) { s.model = "   "; }, model_id},
      {"model of 120", [](auto& s) { s.model = std::string(120, 'm'); }, ""},
      {"provider http", [](auto& s) { s.provider_url = "http://x.test"; },
       assistant::provider::kProviderNeedsHttps},
      {"interface", [](auto& s) { s.api_interface = "en 0"; },
       assistant::provider::kInterfaceNameInvalid},
      {"automation root", [](auto& s) { s.automation_dir = "/"; }, broad},
      {"automation home", [&](auto& s) { s.automation_dir = (dir / "home").string(); }, broad},
      {"automation file", [&](auto& s) { s.automation_dir = (dir / "plain-file").string(); },
       broad},
      {"automation missing", [&](auto& s) { s.automation_dir = (dir / "gone").string(); },
       unreadable},
      // The address is checked before the memory, the memory before the behaviour.
      {"first failure answers",
       [](auto& s) {
         s.provider_url = "ftp://x";
         s.memory_mb = 1;
         s.launcher_behavior = "";
       },
       assistant::provider::kProviderNeedsHttps},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each row keeps one row's change out of the next.
    state::Settings settings = valid();
    c.change(settings);
    auto checked = rpc::checked_settings(settings);
    // In the refusal branch an unexpected success becomes an empty string, which differs from the
    // sentence and fails the row without calling error() on a success.
    if (c.refusal.empty())
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.what;
  }
  ::unsetenv("HOME");
}

TEST(CheckedSettings, TheStoredFormIsNormalised) {
  test_support::TempDir dir;
  fs::create_directories(dir / "project");
  fs::create_directory_symlink(dir / "project", dir / "link");
  state::Settings settings = valid();
  // The scheme is added and the slash and both "/v1" parts are dropped, while the host keeps its
  // capitals.
  settings.provider_url = "Api.Example.test/v1/v1/";
  // A given backup address is replaced by the built-in one, just as the empty relay address is.
  settings.backup_url = "https://elsewhere.test";
  settings.relay_url = "";
  // The behaviour decides the older flag: "minimize" turns minimize_on_launch to true although it
  // is set to false here.
  settings.launcher_behavior = "minimize";
  settings.minimize_on_launch = false;
  // Outer spaces survive; only a model made of nothing but spaces is refused.
  settings.model = " spaced ";
  settings.automation_dir = (dir / "link").string();
  auto checked = rpc::checked_settings(settings);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->provider_url, "https://Api.Example.test");
  EXPECT_EQ(checked->backup_url, net::kBackupService);
  EXPECT_EQ(checked->relay_url, net::kRelayService);
  EXPECT_TRUE(checked->minimize_on_launch);
  EXPECT_EQ(checked->model, " spaced ");
  // The link is stored as its target. The expected side is canonical too, since the temporary
  // directory's own path may contain links.
  EXPECT_EQ(checked->automation_dir, fs::canonical(dir / "project").string());

  // Empty stays empty instead of being resolved to a path.
  settings.automation_dir = "";
  EXPECT_EQ(rpc::checked_settings(settings)->automation_dir, "");
}

}  // namespace

}  // namespace rpc
