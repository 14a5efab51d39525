// The cloud backup's commands through the line protocol of the built core.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/json.h"
#include "core/process/hardware_probes.h"
#include "core/services/backup/commands.h"
#include "core/services/backup/identity.h"
#include "core/services/backup/jobs.h"
#include "core/services/backup/remote.h"
#include "core/services/backup/upload.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "core/worlds/compression.h"
#include "platform/keychain.h"
#include "tests/support/backup_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/temp_dir.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::result_of;

// Seeds an instance with worlds, starts the core on it and checks the backup commands, first those
// that need no service and then those that talk to a loopback fake. The device's secret lives in
// the keychain, outside the temporary home; the test process and the core both reach it there, so
// a test can play a second process that enrols. Enrolment comes before backup, restore, index and
// delete, which need that secret. Backup and restore answer with a job id at once, and their
// outcome follows in job-progress events.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Prepares the data but does not start the core, so that a test can choose its own way to start
// it, for example under a wrapper.
class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    // The list is replaced as a whole, so the database holds exactly this one instance.
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances = {{.id = kId,
                       .name = "Main",
                       .version = "1.20.1",
                       .game_dir = game.string(),
                       .managed = true,
                       .created_at = 1}};
    }));
    // One folder has a `level.dat` and the other has none, so the listing must tell worlds from
    // other folders.
    world("World");
    fs::create_directories(game / "saves" / "NotAWorld");
  }
  // The keychain item is named by service and fingerprint, not by the temporary folder, and would
  // outlive the test. A secret left there would make the next test start as an enrolled device.
  // Without a fingerprint or an item that opens there is nothing to remove.
  void TearDown() override {
    if (auto fingerprint = process::fingerprint())
      if (auto item = platform::keychain::open(state::keychain_service(),
                                               services::backup::secret_item(*fingerprint));
          std::holds_alternative<platform::keychain::Item>(item))
        platform::keychain::remove(std::get<platform::keychain::Item>(item));
  }
  void world(const std::string& name) {
    fs::create_directories(game / "saves" / name);
    // The length 4 is given because the text contains zero bytes; without it the string would end
    // after its first byte.
    test_support::write_file(
        game / "saves" / name / "level.dat",
        worlds::compress(std::string("\x0a\x00\x00\x00", 4), worlds::Compression::gzip, 6));
  }

  // `game` is derived from the session's home, so the session must be declared first.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
};

// The fingerprint worked out in this process must equal the core's, and the key must be seen as
// soon as it exists, without a restart.
TEST_F(BackupCommands, DeviceReportsTheFingerprintAndWhetherTheSecretExists) {
  auto fingerprint = process::fingerprint();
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
  // `store` gives back an error or nothing, so a false value means success. The secret is 64 hex
  // digits, which stand for 32 bytes.
  ASSERT_FALSE(
      platform::keychain::store(std::get<platform::keychain::Item>(item), std::string(64, 'a')));
  const json::value after = session.ask("backup_device");
  EXPECT_EQ(after.at("result").at("key_available"), true);
  EXPECT_EQ(after.at("result").at("fingerprint"), before.at("result").at("fingerprint"));
}

// When no fingerprint can be had, the answer is still a result and not an error, and the fields
// about the key are absent.
TEST_F(BackupCommands, DeviceWithoutAMachineIdGivesOnlyAvailableAndError) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the machine id needs a mount namespace";
  // The private mount namespace keeps the empty id files to this one process tree. A path is
  // covered only if it exists, as a bind mount needs a target. `exec "$@"` puts the core in the
  // shell's place, and the last "sh" fills `$0` so that the core's path is not swallowed.
  session.start_wrapped("/usr/bin/unshare",
                        {"--mount", "--propagation", "private", "/bin/sh", "-c",
                         "for f in /etc/machine-id /var/lib/dbus/machine-id; do "
                         "[ -e \"$f\" ] && mount --bind /dev/null \"$f\"; done; exec \"$@\"",
                         "sh"});
  EXPECT_EQ(session.ask("backup_device"),
            result_of(json::object{{"available", false}, {"error", process::kNoHardwareId}}));
}

TEST_F(BackupCommands, WorldsListsTheWorldsThatCanBeBackedUp) {
  world("Second");
  session.start();
  const json::value answer = session.ask("backup_worlds");
  ASSERT_TRUE(answer.as_object().contains("result")) << json::compact(answer);
  json::array rows = answer.at("result").as_array();
  // The order of the worlds is not part of the check, so the rows are sorted by name before they
  // are compared.
  std::sort(rows.begin(), rows.end(), [](const json::value& a, const json::value& b) {
    return a.at("world").as_string() < b.at("world").as_string();
  });
  EXPECT_EQ(
      json::value(rows),
      (json::array{json::object{{"instance", "Main"}, {"instance_id", kId}, {"world", "Second"}},
                   json::object{{"instance", "Main"}, {"instance_id", kId}, {"world", "World"}}}));
}

// The commands that speak to the service, against the loopback service.
class BackupServiceCommands : public BackupCommands {
 protected:
  // Runs after the fakes have been built as members, so the core starts with them in place. A
  // machine without a fingerprint skips the test before the core is started.
  void SetUp() override {
    BackupCommands::SetUp();
    auto found = process::fingerprint();
    if (!found) GTEST_SKIP() << "this machine has no id: " << found.error();
    fingerprint = *found;
    session.start();
  }
  // Without a code the argument is left out altogether, which is a different request from one with
  // an empty code.
  json::value enroll(std::optional<std::string> code = std::nullopt) {
    json::object arguments{{"url", services::backup::settings_url()}};
    if (code) arguments["code"] = *code;
    return session.ask("backup_enroll", arguments);
  }
  // The identity of a secret this test puts into the keychain itself.
  services::backup::Identity store_secret(unsigned char byte) {
    auto item = platform::keychain::open(state::keychain_service(),
                                         services::backup::secret_item(fingerprint));
    // The function returns a value, so the fatal ASSERT forms, which need a void function, cannot
    // be used here.
    EXPECT_TRUE(std::holds_alternative<platform::keychain::Item>(item));
    EXPECT_FALSE(platform::keychain::store(std::get<platform::keychain::Item>(item),
                                           std::string(64, static_cast<char>(byte))));
    services::backup::crypto::Key secret{};
    // Two equal hex digits make one byte, which is the digit times 17: 'a' is 10 and gives 170
    // (0xaa), '7' gives 119 (0x77). This holds for the digits 0 to 9 and lower-case a to f, so
    // callers must pass one of those.
    secret.fill(static_cast<unsigned char>((byte >= 'a' ? byte - 'a' + 10 : byte - '0') * 17));
    return *services::backup::Identity::from_secret(secret, fingerprint);
  }

  std::string fingerprint;
  // The endpoints and the service are built on `https`, so it has to come before them.
  test_support::HttpsFake https{{test_support::kBackupHost}};
  test_support::TestEndpoints endpoints{https};
  test_support::BackupFake service{https};
};

// Bad arguments must be refused before anything is sent, and enrolling twice must register the
// same device again.
TEST_F(BackupServiceCommands, EnrolmentChecksItsArgumentsAndRegistersOneIdentity) {
  // The address is compared exactly; one extra slash is enough to be refused.
  EXPECT_EQ(session.ask("backup_enroll", {{"url", services::backup::settings_url() + "/"}}),
            error_of(services::backup::kUrlFixed));
  EXPECT_EQ(session.ask("backup_enroll", {{"url", "https://elsewhere.example/b.php"}}),
            error_of(services::backup::kUrlFixed));
  // The length is taken before the spaces are trimmed: 128 letters and a space are 129 and too
  // long. Further down, 126 letters between two spaces are 128, which is accepted and sent as 126.
  EXPECT_EQ(enroll(std::string(128, 'x') + " "), error_of(services::backup::kCodeTooLong));
  EXPECT_TRUE(service.registrations().empty());

  EXPECT_EQ(enroll(), result_of(nullptr));
  EXPECT_EQ(enroll(" " + std::string(126, 'c') + " "), result_of(nullptr));
  const auto sent = service.registrations();
  ASSERT_EQ(sent.size(), 2u);
  // A code that was not given reaches the service as an empty text, not as a missing member.
  EXPECT_EQ(sent[0].at("code"), "");
  EXPECT_EQ(sent[1].at("code"), json::value(std::string(126, 'c')));
  // The second enrolment finds the secret of the first and derives the same device id and public
  // key from it.
  EXPECT_EQ(sent[0].at("device"), sent[1].at("device"));
  EXPECT_EQ(sent[0].at("public_key"), sent[1].at("public_key"));
  EXPECT_EQ(sent[0].at("fingerprint"), json::value(fingerprint));
  EXPECT_EQ(session.ask("backup_device").at("result").at("key_available"), true);
  // Enrolment also records the service address in the saved state. The search text includes the
  // space after the colon, so it depends on how the file is formatted.
  EXPECT_NE(test_support::read_file(session.data() / "state.json")
                .find(std::string("\"backup_url\": \"") + services::backup::settings_url() + "\""),
            std::string::npos);
}

TEST_F(BackupServiceCommands, EnrolmentAfterAnotherProcessCreatedTheSecretKeepsIt) {
  // The core learns that there is no secret yet...
  EXPECT_EQ(session.ask("backup_index"), error_of(services::backup::kNotEnrolled));
  // ...and another process creates it meanwhile.
  const services::backup::Identity theirs = store_secret('7');
  // A core that relied on its earlier finding would make a new secret here and replace the other
  // one. The device id sent to the service shows which secret was used.
  EXPECT_EQ(enroll(), result_of(nullptr));
  ASSERT_EQ(service.registrations().size(), 1u);
  EXPECT_EQ(service.registrations()[0].at("device"), json::value(theirs.id));
}

// A preview that cannot be opened spoils its own row and not the whole list.
TEST_F(BackupServiceCommands, IndexOpensPreviewsOnThisDeviceAndDeleteRemovesOne) {
  // The test puts the secret in itself, so that it can seal previews which the core is able to
  // open.
  const services::backup::Identity identity = store_secret('3');
  ASSERT_EQ(enroll(), result_of(nullptr));
  const json::value preview =
      json::object{{"file_count", 2}, {"instance", "Main"}, {"skipped", 0}, {"world", "World"}};
  service.add_snapshot(
      {{"id", "s1"}, {"created", 5}, {"preview", *identity.seal("s1:preview", preview)}});
  // The sealed text is bound to the context "s1:preview". Under the id s2 it no longer opens,
  // although the key is right. The third snapshot has no preview at all and fails on the size
  // instead.
  service.add_snapshot({{"id", "s2"}, {"preview", *identity.seal("s1:preview", preview)}});
  service.add_snapshot({{"id", "s3"}});
  EXPECT_EQ(
      session.ask("backup_index"),
      result_of(json::object{
          {"snapshots",
           json::array{json::object{{"id", "s1"},
                                    {"created", 5},
                                    {"file_count", 2},
                                    {"instance", "Main"},
                                    {"skipped", 0},
                                    {"world", "World"}},
                       json::object{{"id", "s2"}, {"error", services::backup::kDecryptFailed}},
                       json::object{{"id", "s3"}, {"error", services::backup::kSealedSize}}}}}));

  // Deleting needs just the id, so a snapshot with an unreadable preview can still be removed.
  EXPECT_EQ(session.ask("backup_delete", {{"id", "s2"}}), result_of(nullptr));
  EXPECT_EQ(service.deleted(), std::vector<std::string>{"s2"});

  test_support::FakeRoute odd;
  odd.body = "[1,2]";
  service.replace("index", odd);
  // JSON that is not the expected object is handed on as it is; a body that is not JSON becomes an
  // error naming the HTTP status.
  EXPECT_EQ(session.ask("backup_index"), result_of(json::array{1, 2}));
  test_support::FakeRoute html;
  html.body = "<html></html>";
  service.replace("index", html);
  EXPECT_EQ(session.ask("backup_index"),
            error_of("云备份服务没有返回有效 JSON（HTTP 200）。请检查 PHP 部署。"));
}

// Two backups, a restore and a failing restore run in turn, and each is judged by its last report.
TEST_F(BackupServiceCommands, JobsRunOneAfterTheOtherAndEndWithTheirReports) {
  // Nothing is enrolled yet, so this error shows that a restore looks for the instance before it
  // needs the secret.
  EXPECT_EQ(session.ask("backup_restore", {{"instance", "nope"}, {"id", "s1"}}),
            error_of(state::kInstanceNotFound));
  EXPECT_EQ(session.ask("backup_start", {{"instance", kId}, {"world", "World"}}),
            error_of(services::backup::kNotEnrolled));
  ASSERT_EQ(enroll(), result_of(nullptr));

  const json::value first = session.ask("backup_start", {{"instance", kId}, {"world", "World"}});
  // The second backup is accepted without waiting for the first; both answer with an id of their
  // own.
  const json::value second = session.ask("backup_start", {{"instance", kId}, {"world", "World"}});
  ASSERT_TRUE(first.at("result").is_string()) << first;
  ASSERT_TRUE(second.at("result").is_string()) << second;
  EXPECT_NE(first.at("result"), second.at("result"));
  // Every report of the second job comes after the first job's end.
  std::vector<std::pair<json::value, json::value>> reports;  // id, payload
  // The loop counts final reports and not events, since a job may send any number of them. An
  // event that fails to come ends the test through the assertion instead of looping on.
  for (int ended = 0; ended < 2;) {
    const json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_TRUE(event.is_object());
    const json::value& payload = event.at("payload");
    reports.emplace_back(payload.at("id"), payload);
    if (payload.at("done") == true) ++ended;
  }
  // The reports are gone through in the order they came. A report of the second job before the
  // first job's final one breaks the rule that jobs do not overlap.
  bool first_ended = false;
  for (const auto& [id, payload] : reports) {
    if (id == second.at("result")) EXPECT_TRUE(first_ended) << payload;
    if (id == first.at("result") && payload.at("done") == true) {
      first_ended = true;
      // The one file is the world's `level.dat`.
      EXPECT_EQ(payload.at("label"), "已备份「World」：1 个文件；跳过 0 个非存档文件");
    }
  }
  ASSERT_EQ(service.committed().size(), 2u);

  // The same two texts to the restore row start a restore.
  const json::value restore =
      session.ask("backup_restore", {{"instance", kId}, {"id", service.committed()[0]}});
  ASSERT_TRUE(restore.at("result").is_string()) << restore;
  json::value end;
  // `end` stays null until a final report comes. Both backups have ended by now, so that report
  // belongs to the restore, which the id confirms.
  while (!end.is_object()) {
    const json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_TRUE(event.is_object());
    if (event.at("payload").at("done") == true) end = event.at("payload");
  }
  EXPECT_EQ(end.at("id"), restore.at("result"));
  // The rest of the new world's name is not fixed, so the label is compared up to that point.
  EXPECT_TRUE(std::string(end.at("label").as_string()).starts_with("已恢复为新世界「云端恢复-"))
      << end;
  // The staging folder may be gone or remain, but it must not keep files.
  EXPECT_FALSE(fs::exists(session.data() / "restore-staging") &&
               !fs::is_empty(session.data() / "restore-staging"));

  // A failing job ends with the jobs' failure report.
  const json::value missing =
      session.ask("backup_restore", {{"instance", kId}, {"id", "no-such-snapshot"}});
  // The missing snapshot is not noticed when the job is started; the command still gives an id and
  // the failure comes with the final report.
  ASSERT_TRUE(missing.at("result").is_string()) << missing;
  json::value failed;
  while (!failed.is_object()) {
    const json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_TRUE(event.is_object());
    if (event.at("payload").at("done") == true) failed = event.at("payload");
  }
  EXPECT_EQ(failed.at("label"), json::value(services::backup::kJobUnfinished));
  // A failed job still reports a full count, 1 of 1, and the service's own message goes into
  // `error`.
  EXPECT_EQ(failed.at("current"), 1);
  EXPECT_EQ(failed.at("total"), 1);
  EXPECT_EQ(failed.at("error"), "云备份：no such snapshot（HTTP 404）");
}

// Checks the lock that keeps deletion and a running backup apart, and that a cancelled upload
// leaves nothing committed.
TEST_F(BackupServiceCommands, ABackupHoldsOffDeletionAndACancelEndsItWithOneDelete) {
  ASSERT_EQ(enroll(), result_of(nullptr));
  test_support::FakeRoute slow;
  // The reply to a piece is held back for three seconds, which leaves time to ask for the deletion
  // and the cancel while the upload is under way.
  slow.head_delay = std::chrono::milliseconds(3000);
  slow.body = R"({"offset":1})";
  service.replace("chunk", slow);
  const json::value started = session.ask("backup_start", {{"instance", kId}, {"world", "World"}});
  ASSERT_TRUE(started.at("result").is_string()) << started;
  // Once the piece is on its way, the job holds the file-task lock.
  for (int i = 0; i < 200 && service.chunks().empty(); ++i) {
    const auto asked = service.actions();
    // The latest action being "chunk" means the upload has got as far as the slow reply. The wait
    // is at most 200 rounds of 20 ms, about four seconds.
    if (!asked.empty() && asked.back().first == "chunk") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This must be asked before the cancel, while the job still holds the lock.
  EXPECT_EQ(session.ask("backup_delete", {{"id", "s1"}}), error_of(services::backup::kTaskRunning));
  EXPECT_EQ(session.ask("cancel_job", {{"id", started.at("result")}}), result_of(nullptr));
  json::value end;
  while (!end.is_object()) {
    const json::value event = session.event("job-progress", std::chrono::seconds(60));
    ASSERT_TRUE(event.is_object());
    if (event.at("payload").at("done") == true) end = event.at("payload");
  }
  EXPECT_EQ(end.at("error"), json::value(services::backup::kUploadCancelled)) << end;
  // The deletion refused above never reached the service, so the one delete is the job clearing
  // away its own unfinished snapshot.
  EXPECT_EQ(service.deleted().size(), 1u);
  EXPECT_TRUE(service.committed().empty());
}

TEST_F(BackupServiceCommands, WithoutASecretIndexAndDeleteAskToEnrolFirst) {
  EXPECT_EQ(session.ask("backup_index"), error_of(services::backup::kNotEnrolled));
  EXPECT_EQ(session.ask("backup_delete", {{"id", "s1"}}), error_of(services::backup::kNotEnrolled));
  // Both commands fail before a request is made, so the service has seen nothing.
  EXPECT_TRUE(service.actions().empty());
}

}  // namespace
}  // namespace rpc
