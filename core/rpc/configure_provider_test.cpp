// The provider tool as a user runs it, and the key it must never leave behind.

#include "core/rpc/configure_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/legacy/app_context.h"
#include "core/state/app_state.h"
#include "core/state/lock_sentences.h"
#include "core/state/secrets.h"
#include "platform/keychain.h"
#include "tests/support/core_process.h"
#include "tests/support/json_values.h"
#include "tests/support/secret_lock.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace {

namespace fs = std::filesystem;
using test_support::at;
using test_support::CoreLaunch;

// Runs the built core to its end with `args`, using `home` both as the working directory and as
// the configuration home. A successful run therefore writes its settings under `home /
// legacy::kIdentifier`, which is where the second test looks for state.json.
test_support::CoreRun run_tool(const test_support::TempDir& home, std::vector<std::string> args) {
  CoreLaunch launch{.args = std::move(args),
                    .env = {{"KESTROVE_CORE_DATA_DIR", std::nullopt},
                            {"KESTROVE_LEGACY_GUI", std::nullopt},
                            {"XDG_CONFIG_HOME", home.path().string()}},
                    .working_dir = home.path()};
  return test_support::run_to_end(KESTROVE_CORE_EXE, launch);
}

// Reads the key straight from the keychain, so the tests don't depend on the tool's own account of
// what it stored. A failed open is recorded as a test failure and gives nullopt. A read that ends
// in anything but `Found` also gives nullopt, but without a failure of its own.
std::optional<std::string> stored_provider_key() {
  auto item = platform::keychain::open(state::keychain_service(), rpc::kProviderKeySecret);
  if (auto* failed = std::get_if<platform::keychain::Failed>(&item)) {
    ADD_FAILURE() << failed->what;
    return std::nullopt;
  }
  // `Failed` has been ruled out above, so `std::get` finds the opened item here; on the other
  // alternative it would throw.
  auto read = platform::keychain::read(std::get<platform::keychain::Item>(item));
  if (auto* found = std::get_if<platform::keychain::Found>(&read)) return found->value;
  return std::nullopt;
}

// Each row is one run of the tool and checks the whole failure contract: exit status 1, nothing on
// standard output, and exactly the sentence plus one newline on standard error. The comparison is
// exact, so a second line of diagnostics would fail it too.
TEST(ConfigureProvider, FailsWithOneLineOnStandardError) {
  test_support::TempDir home;
  // The file matters only because writing it creates `folder`, which a later row passes where a
  // file is expected.
  test_support::write_file(home / "folder" / "x", "");
  struct Case {
    std::string file_text;  // empty: no file is written
    std::vector<std::string> args;
    std::string error;
  };
  // Rows with `args` are about the command line and the path; rows without are about the file's
  // text. Text after a complete object (`{"a":1} x`) counts as malformed, while a valid document
  // of the wrong shape, such as an array or a number for `url`, counts as a missing address.
  const std::vector<Case> cases = {
      {"", {"--configure-provider"}, std::string(rpc::kProviderFileMissing)},
      {"",
       {"--configure-provider", (home / "missing.json").string()},
       "No such file or directory (os error 2)"},
      {"", {"--configure-provider", (home / "folder").string()}, "Is a directory (os error 21)"},
      {"{", {}, std::string(rpc::kProviderFileMalformed)},
      {R"({"a":1} x)", {}, std::string(rpc::kProviderFileMalformed)},
      {R"(["https://x","k"])", {}, std::string(rpc::kProviderAddressMissing)},
      {R"({"url":5,"key":"k"})", {}, std::string(rpc::kProviderAddressMissing)},
      {R"({"url":"http://api.example.test","key":"k"})", {}, "API 地址必须使用 HTTPS。"},
      // The address is checked before the key is looked at.
      {R"({"url":"https://u:p@api.example.test"})",
       {},
       "请输入不含密码、查询参数的 HTTPS API 地址。"},
      {R"({"url":"https://api.example.test/v1","key":7})",
       {},
       std::string(rpc::kProviderKeyMissing)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // A row without arguments gets its text written to provider.json and that path as the
    // argument. The same file is overwritten from row to row, so no text carries over.
    if (args.empty()) {
      test_support::write_file(home / "provider.json", c.file_text);
      args = {"--configure-provider", (home / "provider.json").string()};
    }
    auto run = run_tool(home, args);
    EXPECT_EQ(run.status, 1) << c.file_text;
    EXPECT_EQ(run.output, "") << c.file_text;
    EXPECT_EQ(run.error, c.error + "\n") << c.file_text;
  }
}

// One test for everything here that touches the keychain item, which all tests share.
TEST(ConfigureProvider, StoresKeyAndSettingsAndPutsThePreviousKeyBackWhenALaterStepFails) {
  // Declared before everything else in the test, so it is destroyed last, after the final read of
  // the key.
  test_support::SecretLock provider_key_held(rpc::kProviderKeySecret);
  test_support::TempDir home;
  const auto data_dir = home / legacy::kIdentifier;
  // Parses state.json afresh on each call, because the file is rewritten by separate processes
  // between the checks.
  auto settings = [&](std::string_view key) {
    auto state = test_support::parse_json(test_support::read_file(data_dir / "state.json"));
    return json::value(at(state, "settings", key));
  };

  test_support::write_file(home / "first.json",
                           R"({"url":"api.example.test/v1/","key":"sk-first","interface":"en0"})");
  auto first = run_tool(home, {"--configure-provider", (home / "first.json").string(), "extra"});
  EXPECT_EQ(first.status, 0) << first.error;
  EXPECT_EQ(first.output, std::string(rpc::kProviderConfigured) + "\n");
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(settings("provider_url"), "https://api.example.test");
  EXPECT_EQ(settings("model"), "gpt-5.6-sol");
  EXPECT_EQ(settings("api_interface"), "en0");
  EXPECT_EQ(stored_provider_key(), "sk-first");
  // The key belongs in the keychain alone, so the raw text of the settings file is searched
  // instead of one particular member.
  EXPECT_EQ(test_support::read_file(data_dir / "state.json").find("sk-first"), std::string::npos);

  // A key missing leaves both the keychain and the settings as they were.
  test_support::write_file(home / "no-key.json", R"({"url":"https://other.example.test"})");
  // The address in this file is acceptable and differs from the stored one. Were the settings
  // written before the key is checked, the new address would show up two lines below.
  EXPECT_EQ(run_tool(home, {"--configure-provider", (home / "no-key.json").string()}).status, 1);
  EXPECT_EQ(stored_provider_key(), "sk-first");
  EXPECT_EQ(settings("provider_url"), "https://api.example.test");

  // An interface that is not a text removes the binding.
  test_support::write_file(home / "second.json",
                           R"({"url":"https://api.example.test","key":"sk-first","interface":7})");
  EXPECT_EQ(run_tool(home, {"--configure-provider", (home / "second.json").string()}).status, 0);
  EXPECT_EQ(settings("api_interface"), "");

  // A failure after the key was stored puts the previous key back...
  const json::value other = {{"url", "https://other.example.test"}, {"key", "sk-other"}};
  {
    // From here on the document is applied inside the test process, since `break_for_test` needs
    // the state object itself. `other` carries a different key, so a missing rollback would leave
    // `sk-other` behind.
    auto state = state::AppState::create(data_dir);
    ASSERT_TRUE(state) << state.error();
    (*state)->database.break_for_test();
    EXPECT_EQ(rpc::apply_provider_document(**state, other),
              fail(std::string(state::kSettingsLockBroken)));
    EXPECT_EQ(stored_provider_key(), "sk-first");
  }
  // ...also when saving the state is what fails...
  {
    // A new state is needed because the database of the previous one was broken on purpose. It is
    // opened while state.json is still intact.
    auto state = state::AppState::create(data_dir);
    ASSERT_TRUE(state) << state.error();
    const std::string saved = test_support::read_file(data_dir / "state.json");
    fs::remove(data_dir / "state.json");
    // A directory with something in it now stands where the file belongs, so the state can't be
    // saved there and the failure comes from the file system, not from the database.
    fs::create_directories(data_dir / "state.json" / "keep");
    EXPECT_FALSE(rpc::apply_provider_document(**state, other));
    EXPECT_EQ(stored_provider_key(), "sk-first");
    // The original file goes back in place, because the next block opens its state from the same
    // directory.
    fs::remove_all(data_dir / "state.json");
    test_support::write_file(data_dir / "state.json", saved);
  }
  // ...or removes the new one when there was none.
  ASSERT_TRUE(state::delete_secret(rpc::kProviderKeySecret));
  {
    auto state = state::AppState::create(data_dir);
    ASSERT_TRUE(state) << state.error();
    (*state)->database.break_for_test();
    EXPECT_FALSE(rpc::apply_provider_document(**state, other));
    // With nothing stored beforehand, undoing means deleting: neither `sk-other` nor an empty
    // entry may remain.
    EXPECT_EQ(stored_provider_key(), std::nullopt);
  }

  // A stored value that is not text counts as no key: it is replaced, not
  // refused for ever.
  auto item = platform::keychain::open(state::keychain_service(), rpc::kProviderKeySecret);
  // `store` gives a value that tests false on success, hence ASSERT_FALSE. The two bytes are not
  // valid UTF-8, which makes the stored value something other than text.
  ASSERT_FALSE(platform::keychain::store(std::get<platform::keychain::Item>(item), "\xff\xfe"));
  auto replaced = run_tool(home, {"--configure-provider", (home / "first.json").string()});
  EXPECT_EQ(replaced.status, 0) << replaced.error;
  EXPECT_EQ(stored_provider_key(), "sk-first");
}

}  // namespace

}  // namespace rpc
