// 云存档 as the player meets it, against a loopback stand-in for the backup
// service: enrolling this device, the worlds of an instance, deleting a
// snapshot the service lists, and backing a world up and restoring it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "core/process/hardware_probes.h"
#include "core/services/backup/identity.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "core/worlds/compression.h"
#include "platform/keychain.h"
#include "tests/support/backup_fake.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/host_run.h"
#include "tests/support/https_fake.h"
#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"

namespace window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::click_on;
using test_support::page_eval;
using test_support::page_text;
using test_support::page_wait;

// Drives the cloud backup page against local fakes of the web and the backup service, using a data
// directory that holds one instance with one world. The machine's fingerprint ties the parts
// together: it names the keychain item that store_secret fills and TearDown removes, and the
// identity is derived from it. A test stores the secret before the window opens, so enrolling in
// the page uses a known key. One test covers enrolment, listing and deletion in both shells; the
// other backs a world up, restores it and compares the files on disk.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The usual hosts plus the backup host, gathered in a function because the fake takes its list
// when the fixture is constructed.
std::vector<std::string> hosts() {
  std::vector<std::string> all = test_support::service_hosts();
  all.emplace_back(test_support::kBackupHost);
  return all;
}

class CloudPage : public ::testing::Test {
 protected:
  // Desktop unless a test of both shells says otherwise.
  test_support::PageShell shell = test_support::PageShell::desktop;
  // A machine without a fingerprint skips the test before anything is created, and the empty
  // fingerprint then tells TearDown that there is nothing to remove.
  void SetUp() override {
    auto found = process::fingerprint();
    if (!found) GTEST_SKIP() << "this machine has no id: " << found.error();
    fingerprint = *found;
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = kId,
                       .name = "Main",
                       .version = "1.20.1",
                       .game_dir = game.string(),
                       .managed = true,
                       .created_at = 1}};
      db.settings.launcher_behavior = "unchanged";
    }));
    fs::create_directories(game / "saves" / "World");
    // The length 4 is needed because the bytes contain zeros: without it the string would end at
    // the first zero and hold one byte instead of four.
    test_support::write_file(
        game / "saves" / "World" / "level.dat",
        worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
    https.route("www.baidu.com", "/", {});
  }
  void TearDown() override {
    if (fingerprint.empty()) return;
    // The item's name depends on the fingerprint alone, so a secret left behind would be found by
    // the next test on this machine. If the keychain item cannot be opened, nothing is removed.
    if (auto item = platform::keychain::open(state::keychain_service(),
                                             services::backup::secret_item(fingerprint));
        std::holds_alternative<platform::keychain::Item>(item))
      platform::keychain::remove(std::get<platform::keychain::Item>(item));
  }
  // The identity of a secret put into the keychain before the page enrols.
  services::backup::Identity store_secret() {
    auto item = platform::keychain::open(state::keychain_service(),
                                         services::backup::secret_item(fingerprint));
    EXPECT_TRUE(std::holds_alternative<platform::keychain::Item>(item));
    // The call gives back an error if it fails, so false means stored. The 64 digits spell 32
    // bytes, two digits to a byte.
    EXPECT_FALSE(
        platform::keychain::store(std::get<platform::keychain::Item>(item), std::string(64, '3')));
    services::backup::crypto::Key secret{};
    // The same key as the stored text: the digits 33 in hexadecimal are 3 * 16 + 3 = 51, which is
    // 3 * 17.
    secret.fill(static_cast<unsigned char>(3 * 17));
    return *services::backup::Identity::from_secret(secret, fingerprint);
  }

  // The members below are built in the order of declaration and depend on it: data needs home,
  // game needs data, and service needs https.
  test_support::TempDir home;
  fs::path data = home / "data";
  fs::path game = data / "instances" / kId;
  std::string fingerprint;
  test_support::HttpsFake https{hosts()};
  test_support::BackupFake service{https};
};

// The page's main path, in the desktop host and in the legacy window.
class CloudPageInBothShells : public CloudPage,
                              public ::testing::WithParamInterface<test_support::PageShell> {
 protected:
  // Runs after the base class has set the desktop default and before SetUp, so the test body sees
  // the parameter's shell.
  CloudPageInBothShells() { shell = GetParam(); }
};

TEST_P(CloudPageInBothShells, EnrolShowsTheDeviceTheWorldsAndDeletesASnapshot) {
  // The test keeps the identity that the page will arrive at from the stored secret, which lets it
  // seal a preview the page can open.
  const services::backup::Identity identity = store_secret();
  const json::value preview =
      json::object{{"file_count", 2}, {"instance", "Main"}, {"skipped", 1}, {"world", "World"}};
  // The label used for sealing contains the snapshot's own id.
  service.add_snapshot(
      {{"id", "s1"}, {"created", 5}, {"preview", *identity.seal("s1:preview", preview)}});
  // This snapshot has no preview, so its row must show an error while s1 is still listed normally.
  service.add_snapshot({{"id", "s3"}});
  test_support::TestEndpoints endpoints{https};
  int status = test_support::run_pages_in(shell, data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
    ASSERT_TRUE(click_on(window, "[data-page='cloud']"));
    ASSERT_TRUE(page_wait(window, "document.querySelector('#cloud-device-facts dd')"));
    // The fingerprint by its start and end, and where the key is kept in
    // words a player can act on; no jargon of the keyring's protocol.
    const std::string facts = page_text(window, "#cloud-device-facts");
    // Eight characters from the start and four from the end, joined by an ellipsis; the next check
    // makes sure that the full value is not shown as well.
    EXPECT_NE(
        facts.find(fingerprint.substr(0, 8) + "…" + fingerprint.substr(fingerprint.size() - 4)),
        std::string::npos)
        << facts;
    EXPECT_EQ(facts.find(fingerprint), std::string::npos) << facts;
    EXPECT_NE(facts.find("只在这台电脑上有效"), std::string::npos) << facts;
    EXPECT_EQ(facts.find("Secret Service"), std::string::npos) << facts;
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-cloud-world]')"));
    // The row's text is its parts run together without spaces: the world, the instance and the
    // button's label.
    EXPECT_EQ(page_eval(window,
                        "return [...document.querySelectorAll('[data-cloud-world]')]"
                        ".map((r) => r.dataset.cloudWorld + ' ' + r.textContent);"),
              json::value(json::array{std::string(kId) + "/World WorldMain备份"}));

    ASSERT_TRUE(click_on(window, "[data-action='backup-enroll']"));
    // Waits for any text, not for the expected sentence, so a failure message shows up in the
    // comparison below instead of as a timeout.
    ASSERT_TRUE(page_wait(window,
                          "document.querySelector('[data-status=\"cloud-device\"]')"
                          ".textContent !== ''",
                          30s));
    EXPECT_EQ(page_text(window, "[data-status='cloud-device']"), "已登记这台设备");
    ASSERT_TRUE(page_wait(window, "document.querySelector('[data-snapshot=\"s1\"]')", 30s))
        << page_text(window, "#cloud-snapshots");
    // The names and the file count come from the sealed preview, so seeing them shows that the
    // page could open it.
    EXPECT_NE(page_text(window, "[data-snapshot='s1']").find("World · Main"), std::string::npos)
        << page_text(window, "[data-snapshot='s1']");
    EXPECT_NE(page_text(window, "[data-snapshot='s1']").find("2 个文件"), std::string::npos);
    EXPECT_FALSE(page_text(window, "[data-snapshot='s3'] [data-snapshot-error]").empty());

    ASSERT_TRUE(click_on(window, "[data-delete-snapshot='s1']"));
    // The first click only asks; the deletion needs this confirmation.
    ASSERT_TRUE(click_on(window, "[data-action='confirm-snapshot-delete']"));
    // Looking for s1 alone would also pass while the list is empty during a reload, so s3 has to
    // be present too.
    ASSERT_TRUE(page_wait(window,
                          "!document.querySelector('[data-snapshot=\"s1\"]') && "
                          "document.querySelector('[data-snapshot=\"s3\"]')",
                          30s))
        << page_text(window, "#cloud-snapshots");
    EXPECT_EQ(page_text(window, "[data-status='cloud-snapshots']"), "已删除快照 s1");
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(service.registrations().size(), 1u);
  // The id matches the identity from the stored secret, so enrolling used that secret and did not
  // make a new one.
  EXPECT_EQ(service.registrations()[0].at("device"), boost::json::value(identity.id));
  EXPECT_EQ(service.deleted(), std::vector<std::string>{"s1"});
}

TEST_F(CloudPage, BacksUpAWorldAndRestoresItAsANewOne) {
  // The returned identity is not needed here; the secret only has to be in place before the page
  // enrols.
  store_secret();
  test_support::TestEndpoints endpoints{https};
  int status = test_support::run_window_over_core(
      data, KESTROVE_CORE_EXE, [&](platform::web::Window& window) {
        ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 60s));
        ASSERT_TRUE(click_on(window, "[data-page='cloud']"));
        ASSERT_TRUE(click_on(window, "[data-action='backup-enroll']"));
        ASSERT_TRUE(page_wait(window,
                              "document.querySelector('[data-status=\"cloud-device\"]')"
                              ".textContent !== ''",
                              30s));
        ASSERT_TRUE(page_wait(window, "document.querySelector('[data-backup-world]')", 30s));
        // A world's button is addressed by the instance id, a slash and the name of the world's
        // folder.
        ASSERT_TRUE(click_on(window, std::string("[data-backup-world='") + kId + "/World']"));
        // The job shows in the task panel until it ends with its text.
        ASSERT_TRUE(page_wait(window,
                              "document.getElementById('tasks').textContent"
                              ".includes('已备份「World」：1 个文件；跳过 0 个非存档文件')",
                              60s))
            << page_text(window, "#tasks") << page_text(window, "[data-status='cloud-worlds']");
        // The new snapshot is listed once the job has ended.
        ASSERT_TRUE(page_wait(window, "document.querySelector('[data-restore-snapshot]')", 30s))
            << page_text(window, "#cloud-snapshots");
        EXPECT_NE(page_text(window, "#cloud-snapshots").find("World · Main"), std::string::npos);
        // The service started without snapshots, so the bare selector finds the one just made.
        ASSERT_TRUE(click_on(window, "[data-restore-snapshot]"));
        ASSERT_TRUE(page_wait(
            window, "document.getElementById('tasks').textContent.includes('已恢复为新世界')", 60s))
            << page_text(window, "#tasks") << page_text(window, "[data-status='cloud-snapshots']");
      });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(service.committed().size(), 1u);
  std::vector<std::string> restored;
  // The full folder name is not known beforehand, so the restored world is found by its prefix.
  // The original World folder does not match and is passed over.
  for (const auto& entry : fs::directory_iterator(game / "saves"))
    if (entry.path().filename().string().starts_with("云端恢复-"))
      restored.push_back(entry.path().filename().string());
  ASSERT_EQ(restored.size(), 1u);
  // The name ends with the first eight characters of the committed id: an id beginning abcdef0123
  // would give -abcdef01.
  EXPECT_TRUE(restored[0].ends_with("-" + service.committed()[0].substr(0, 8)));
  // Compares the restored bytes with the original, which must still be there because restoring
  // makes a new world.
  EXPECT_EQ(test_support::read_file(game / "saves" / restored[0] / "level.dat"),
            test_support::read_file(game / "saves" / "World" / "level.dat"));
}

// Only the enrolment test is repeated for each shell; the backup test belongs to the plain fixture
// and runs once.
INSTANTIATE_TEST_SUITE_P(Shells, CloudPageInBothShells, test_support::kBothShells,
                         test_support::shell_name);

}  // namespace
}  // namespace window
