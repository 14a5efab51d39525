// The cloud backup's commands through the line protocol of the built core.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/json.h"
#include "core/game/base/hardware_probes.h"
#include "core/services/backup/identity.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "core/worlds/compression.h"
#include "platform/keychain.h"
#include "tests/support/core_session.h"
#include "tests/support/temp_dir.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::result_of;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = kId,
                       .name = "Main",
                       .version = "1.20.1",
                       .game_dir = game.string(),
                       .managed = true,
                       .created_at = 1}};
    }));
    world("World");
    fs::create_directories(game / "saves" / "NotAWorld");
  }
  void TearDown() override {
    if (auto fingerprint = game::fingerprint())
      if (auto item = platform::keychain::open(state::keychain_service(),
                                               services::backup::secret_item(*fingerprint));
          std::holds_alternative<platform::keychain::Item>(item))
        platform::keychain::remove(std::get<platform::keychain::Item>(item));
  }
  void world(const std::string& name) {
    fs::create_directories(game / "saves" / name);
    test_support::write_file(
        game / "saves" / name / "level.dat",
        worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
  }

  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
};

TEST_F(BackupCommands, DeviceReportsTheFingerprintAndWhetherTheSecretExists) {
  auto fingerprint = game::fingerprint();
  if (!fingerprint) GTEST_SKIP() << "this machine has no id: " << fingerprint.error();
  session.start();
  const json::value before = session.ask("backup_device");
  EXPECT_EQ(before,
            result_of(json::object{
                {"available", true},
                {"fingerprint", *fingerprint},
                {"key_available", false},
                {"protection", "Secret Service + device fingerprint; no hardware attestation"}}));

  // Another process enrols meanwhile: the answer asks the keychain itself.
  auto item = platform::keychain::open(state::keychain_service(),
                                       services::backup::secret_item(*fingerprint));
  ASSERT_TRUE(std::holds_alternative<platform::keychain::Item>(item));
  ASSERT_FALSE(
      platform::keychain::store(std::get<platform::keychain::Item>(item), std::string(64, 'a')));
  const json::value after = session.ask("backup_device");
  EXPECT_EQ(after.at("result").at("key_available"), true);
  EXPECT_EQ(after.at("result").at("fingerprint"), before.at("result").at("fingerprint"));
}

TEST_F(BackupCommands, DeviceWithoutAMachineIdGivesOnlyAvailableAndError) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the machine id needs a mount namespace";
  session.start_wrapped("/usr/bin/unshare",
                        {"--mount", "--propagation", "private", "/bin/sh", "-c",
                         "for f in /etc/machine-id /var/lib/dbus/machine-id; do "
                         "[ -e \"$f\" ] && mount --bind /dev/null \"$f\"; done; exec \"$@\"",
                         "sh"});
  EXPECT_EQ(session.ask("backup_device"),
            result_of(json::object{{"available", false}, {"error", game::kNoHardwareId}}));
}

TEST_F(BackupCommands, WorldsListsTheWorldsThatCanBeBackedUp) {
  world("Second");
  session.start();
  const json::value answer = session.ask("backup_worlds");
  ASSERT_TRUE(answer.as_object().contains("result")) << json::compact(answer);
  json::array rows = answer.at("result").as_array();
  std::sort(rows.begin(), rows.end(), [](const json::value& a, const json::value& b) {
    return a.at("world").as_string() < b.at("world").as_string();
  });
  EXPECT_EQ(
      json::value(rows),
      (json::array{json::object{{"instance", "Main"}, {"instance_id", kId}, {"world", "Second"}},
                   json::object{{"instance", "Main"}, {"instance_id", kId}, {"world", "World"}}}));
}

}  // namespace
}  // namespace rpc
