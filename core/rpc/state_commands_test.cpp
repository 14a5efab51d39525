// The state snapshot, the settings save and the instance list through the
// line protocol of the built core, with the real Secret Service.

#include "core/rpc/state_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/assistant/provider/provider_client.h"
#include "core/base/json.h"
#include "core/instances/archives.h"
#include "core/legacy/app_context.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "platform/keychain.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/secret_lock.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::result_of;

namespace {

// These tests run the built core as a separate process and compare its answers with the state file
// and the keychain item it leaves behind. The fixture writes the starting state, each test then
// sets up its fake hosts and calls session.start(), and all further reads go through requests. The
// two tests that save a key also hold a SecretLock and clear the item first, because the keychain
// lies outside the session's own data directory.
const std::vector<std::string> kProbeHosts = {"www.baidu.com", "www.google.com"};

// Opens the item under the same service and secret name as the core, so it sees what the other
// process stored. An item that is absent and one that cannot be read both give nullopt.
std::optional<std::string> stored_key() {
  auto item =
      platform::keychain::open(state::keychain_service(), assistant::provider::kProviderKeySecret);
  auto read = platform::keychain::read(std::get<platform::keychain::Item>(item));
  if (auto* found = std::get_if<platform::keychain::Found>(&read)) return found->value;
  return std::nullopt;
}

// The result of the removal is dropped, so this also serves when there is no item and gives a test
// a known start.
void forget_key() {
  auto item =
      platform::keychain::open(state::keychain_service(), assistant::provider::kProviderKeySecret);
  (void)platform::keychain::remove(std::get<platform::keychain::Item>(item));
}

class StateCommands : public ::testing::Test {
 protected:
  // Runs before session.start(), so the core finds this state on disk when it comes up. The
  // AppState used for writing is local and does not outlive this function.
  void SetUp() override {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(listed);
      db.settings.player_name = "Stored_1";
    }));
  }
  // Asks for a new snapshot at each call, so it shows the settings the core holds now, which can
  // differ from what the file says.
  json::value settings() { return at(session.ask("snapshot"), "result", "settings"); }
  std::string state_file() { return test_support::read_file(session.data() / "state.json"); }

  // Constructing the session does not start the core; that leaves time to put files into its data
  // directory.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // Serves both as the stored instance and as the expected value in the answers.
  state::Instance listed{.id = "listed",
                         .name = "Listed",
                         .version = "1.20.1",
                         .loader = "原版",
                         .game_dir = "/games/listed",
                         .created_at = 5};
};

TEST_F(StateCommands, TheSnapshotAnswersOfflineWithEverythingItHolds) {
  // The fake gets no route for the probe hosts, which is why online is false below; serve_online
  // makes the difference in the next test.
  test_support::HttpsFake fake(kProbeHosts);
  test_support::TestEndpoints offline(fake, kProbeHosts);
  state::Instance archived = listed;
  archived.id = "archived";
  archived.name = "Archived";
  // The archive is put on disk as a plain file, without the state database knowing of it.
  test_support::write_file(session.data() / "archives/archived-7.json",
                           state::write_instance(archived));
  session.start();

  // Whatever arguments value comes is ignored.
  json::value answer = session.ask("snapshot", "ignored");
  const json::value& snapshot = at(answer, "result");
  ASSERT_TRUE(snapshot.is_object()) << answer;
  // The twelve members are the ones looked at below; the count catches one that is added without a
  // check here.
  EXPECT_EQ(snapshot.get_object().size(), 12u);
  EXPECT_EQ(at(snapshot, "online"), false);
  EXPECT_EQ(at(snapshot, "running"), json::array());
  EXPECT_EQ(at(snapshot, "instances"), json::array{state::instance_value(listed)});
  EXPECT_EQ(at(snapshot, "archives"), json::array{state::instance_value(archived)});
  EXPECT_EQ(at(snapshot, "settings", "player_name"), "Stored_1");
  // The offline entry appears in accounts and has an active id, yet account itself stays null.
  EXPECT_EQ(at(snapshot, "account"), nullptr);
  EXPECT_EQ(at(snapshot, "accounts", 0, "kind"), "offline");
  EXPECT_TRUE(at(snapshot, "active_account_id").is_string());
  EXPECT_EQ(at(snapshot, "key_configured"), true);  // the built-in service needs no key
  EXPECT_EQ(at(snapshot, "data_dir"), json::value(session.data().string()));
  EXPECT_EQ(at(snapshot, "platform"), "linux");
  EXPECT_TRUE(at(snapshot, "memory", "total_mb").is_number()) << at(snapshot, "memory");
  // Members in ascending key order, as every answer is written.
  const std::string line = json::compact(answer);
  // Both quotes belong to the search text, so "account" cannot match the longer "accounts".
  EXPECT_LT(line.find("\"account\""), line.find("\"settings\""));

  // Archives are read from the folder for each snapshot: with the folder gone the running core
  // answers an empty list, not an error.
  fs::remove_all(session.data() / "archives");
  EXPECT_EQ(at(session.ask("snapshot"), "result", "archives"), json::array());

  EXPECT_EQ(session.ask("instance_list", json::array{1, 2}),
            result_of(json::object{{"instances", json::array{state::instance_value(listed)}},
                                   {"running", json::array()}}));
}

TEST_F(StateCommands, TheSnapshotIsOnlineWhenAProbeAnswers) {
  test_support::HttpsFake fake(kProbeHosts);
  test_support::serve_online(fake);
  test_support::TestEndpoints online(fake);
  session.start();
  EXPECT_EQ(at(session.ask("snapshot"), "result", "online"), true);
}

// One test for everything here that touches the shared provider-key item.
TEST_F(StateCommands, SettingsAreCheckedStoredWithTheKeyAndNeverLeaveAKeyForAnUnsavedAddress) {
  // Held to the end of the test, since every step below depends on what the shared item contains.
  test_support::SecretLock provider_key_held(assistant::provider::kProviderKeySecret);
  forget_key();
  test_support::HttpsFake fake(kProbeHosts);
  test_support::TestEndpoints offline(fake, kProbeHosts);
  fs::create_directories(session.home() / "project");
  fs::create_directory_symlink(session.home() / "project", session.home() / "project-link");
  session.start();

  // The page starts from the core's own settings because a save takes the whole record, not only
  // the changed members.
  json::value page = settings();
  json::object& sent = page.get_object();
  sent["provider_url"] = "api.example.test/v1/";
  // The backup and relay addresses are not the page's to choose: whatever is sent, the built-in
  // services are what is saved.
  sent["backup_url"] = "https://evil.example/backup";
  sent["relay_url"] = "wss://evil.example/relay";
  sent["launcher_behavior"] = "unchanged";
  sent["minimize_on_launch"] = true;
  sent["player_name"] = "Other_9";
  // Sent as a link so that the saved path shows whether it was resolved to the real project
  // folder.
  sent["automation_dir"] = (session.home() / "project-link").string();
  // 32 is the highest accepted value; 33 is used further down as the first refused one.
  sent["download_threads"] = 32;
  // The spaces and the tab around the key are trimmed, so the keychain holds "sk-new".
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}, {"key", "  sk-new \t"}}),
            result_of(nullptr));
  json::value saved = settings();
  EXPECT_EQ(at(saved, "provider_url"), "https://api.example.test");
  EXPECT_EQ(at(saved, "backup_url"), json::value(net::kBackupService));
  EXPECT_EQ(at(saved, "relay_url"), json::value(net::kRelayService));
  EXPECT_EQ(at(saved, "minimize_on_launch"), false);
  EXPECT_EQ(at(saved, "player_name"), "Stored_1");
  EXPECT_EQ(at(saved, "automation_dir"),
            json::value(fs::canonical(session.home() / "project").string()));
  EXPECT_EQ(at(saved, "download_threads"), 32);
  EXPECT_EQ(stored_key(), "sk-new");
  // The key belongs in the keychain alone and must not reach the state file.
  EXPECT_EQ(state_file().find("sk-new"), std::string::npos);
  EXPECT_EQ(at(session.ask("snapshot"), "result", "key_configured"), true);

  // A refusal changes neither the file nor the keychain.
  const std::string before = state_file();
  sent["download_threads"] = 33;
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}, {"key", "sk-refused"}}),
            error_of(rpc::kDownloadThreadsInvalid));
  EXPECT_EQ(state_file(), before);
  EXPECT_EQ(stored_key(), "sk-new");

  // Arguments: `settings` is read first; a blank or absent key keeps the stored one.
  EXPECT_EQ(session.ask("save_settings", {{"key", 5}}),
            error_of("Invalid or missing argument: settings"));
  // A number sent as text is not converted; a wrong type inside the record is reported against
  // settings as a whole.
  sent["download_threads"] = "8";
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}}),
            error_of("Invalid or missing argument: settings"));
  sent["download_threads"] = 8;
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}, {"key", 5}}),
            error_of("Invalid or missing argument: key"));
  // Three blanks trim to nothing and count as no key, and the save itself still goes through, as
  // the 8 threads show.
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}, {"key", "   "}}), result_of(nullptr));
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}, {"key", nullptr}}),
            result_of(nullptr));
  EXPECT_EQ(at(settings(), "download_threads"), 8);
  EXPECT_EQ(stored_key(), "sk-new");

  // The state file cannot be replaced now: the new key is taken back...
  fs::remove(session.data() / "state.json");
  // A directory now stands where the file belongs, so the write fails after the checks have passed
  // and the key was given.
  fs::create_directories(session.data() / "state.json/blocked");
  sent["provider_url"] = "https://later.example.test";
  json::value failed = session.ask("save_settings", {{"settings", page}, {"key", "sk-later"}});
  // The system's error text shows that the write failed, not one of the checks.
  EXPECT_NE(test_support::text(at(failed, "error")).find("os error"), std::string::npos) << failed;
  EXPECT_EQ(stored_key(), "sk-new");
  // The settings in memory must not run ahead of the failed write, so the earlier address is still
  // answered.
  EXPECT_EQ(at(settings(), "provider_url"), "https://api.example.test");
  // ...or removed when there was none before (for a core that saw none).
  fs::remove_all(session.data() / "state.json");
  forget_key();
  // A new core is started after the key is gone, so that it has no earlier key to put back.
  session.start();
  EXPECT_EQ(session.ask("save_settings", {{"settings", page}}), result_of(nullptr));
  EXPECT_EQ(at(session.ask("snapshot"), "result", "key_configured"), false);  // own address, no key
  fs::remove(session.data() / "state.json");
  fs::create_directories(session.data() / "state.json/blocked");
  EXPECT_TRUE(at(session.ask("save_settings", {{"settings", page}, {"key", "sk-later"}}), "error")
                  .is_string());
  EXPECT_EQ(stored_key(), std::nullopt);
}

// Two saves sent one after the other, as a page sends them when the player
// saves twice: the one sent last is what stays, though the first has a key
// to store and so takes longer over its checks.
TEST_F(StateCommands, TwoSavesSentTogetherKeepTheOneSentLast) {
  test_support::SecretLock provider_key_held(assistant::provider::kProviderKeySecret);
  forget_key();
  test_support::HttpsFake fake(kProbeHosts);
  test_support::TestEndpoints offline(fake, kProbeHosts);
  session.start();

  json::value first = settings();
  first.get_object()["language"] = "zh-CN";
  first.get_object()["provider_url"] = "https://api.example.test";
  // Both pages are read before either is sent, so the last one still carries the original provider
  // address.
  json::value last = settings();
  last.get_object()["language"] = "en";
  // send does not wait for the answer, so the second save can arrive while the first is still at
  // work.
  const int a = session.send("save_settings", {{"settings", first}, {"key", "sk-first"}});
  const int b = session.send("save_settings", {{"settings", last}});
  EXPECT_EQ(test_support::outcome(session.response(a)), result_of(nullptr));
  EXPECT_EQ(test_support::outcome(session.response(b)), result_of(nullptr));
  EXPECT_LT(session.position_of_response(a), session.position_of_response(b));
  json::value saved = settings();
  EXPECT_EQ(at(saved, "language"), "en");
  // The address must come from the last page too; a mix of both saves would show here.
  EXPECT_EQ(at(saved, "provider_url"), at(last, "provider_url"));
  forget_key();
}

}  // namespace

}  // namespace rpc
