// The launcher's update commands through the line protocol of the built core,
// against a loopback stand-in for the update service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/services/update/failure_record.h"
#include "core/services/update/feed.h"
#include "core/services/update/installed_record.h"
#include "core/services/update/update_folder.h"
#include "core/services/update_download.h"
#include "core/services/update_install.h"
#include "core/services/update_runtime.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/tar_gz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terracotta_fake.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::FakeRoute;
using test_support::result_of;
using test_support::write_file;

namespace {

// These tests drive the update commands from check to installed folder, with a fake HTTPS server
// answering for the feed and package hosts. A check reads the feed; its silent flag decides
// whether the core then prepares the package by itself or waits for the install command. Progress
// is followed through state events, and failures through a record on disk that can outlast the
// request. Tests that install run the core from a folder of their own, and those that download
// make the core trust a test signing key before it starts.
constexpr std::string_view kFeedHost = "update.vantlock.app";
constexpr std::string_view kFeedPath = "/vantlock/software/up.php";

// The signature is only a word, which is enough for tests that check but never download. There is
// no silent_update member, and the check answers false for it.
FakeRoute feed(std::string_view latest) {
  FakeRoute route;
  route.content_type = "application/json";
  route.body = std::string(R"({"latest_version":")") + std::string(latest) +
               R"(","force_update":false,"download_url":"https://dl.example/k.tar.gz",)"
               R"("signature":"sig","release_notes":["faster"],)"
               R"("release_history":[{"version":"0.7.0","changes":["c"]}]})";
  return route;
}

// Host and path must match the download_url written in the feeds, or the package route is never
// asked.
constexpr std::string_view kPackageHost = "dl.example";
constexpr std::string_view kPackagePath = "/k.tar.gz";

// Leaves out the notes and the history, so these tests also rely on a feed being accepted without
// them.
FakeRoute signed_feed(std::string_view signature, bool silent) {
  FakeRoute route;
  route.content_type = "application/json";
  route.body = std::string(R"({"latest_version":"0.7.0","force_update":false,)") +
               R"("download_url":"https://dl.example/k.tar.gz","silent_update":)" +
               (silent ? "true" : "false") + R"(,"signature":")" + std::string(signature) + R"("})";
  return route;
}

// A package of the launcher's folder: a core that only exits, and a mark.
std::string package() {
  // The new core is a copy of /bin/true with its executable bit set, so starting it ends at once
  // with 0. The text in installed.txt shows afterwards that the package was unpacked.
  return test_support::tar_gz_bytes({{"kestrove-quon-core", test_support::TarEntry::file,
                                      test_support::read_file("/bin/true"), 0755},
                                     {"installed.txt", test_support::TarEntry::file, "0.7.0"}});
}

// A launcher folder of its own: the built core, linked in, is replaced by
// the update, not the build's.
struct TestBundle {
  // Declared first because members are initialised in order and both paths are built from it.
  test_support::TempDir home;
  fs::path folder = home / "Kestrove";
  fs::path core = folder / "kestrove-quon-core";
  TestBundle() {
    fs::create_directories(folder);
    // A hard link needs both names on one file system; otherwise this throws and the test fails
    // before the core starts.
    fs::create_hard_link(KESTROVE_CORE_EXE, core);
  }
};

// The state events until one shows `phase`; that one.
json::value state_in_phase(test_support::CoreSession& session, std::string_view phase) {
  // Events are taken in order and those passed over are gone, so callers must ask for phases in
  // the order they occur. The loop ends after 200 events or when none comes, and the null result
  // then fails the caller's comparison.
  for (int i = 0; i < 200; ++i) {
    json::value event = session.event("software-update-state");
    if (event.is_null()) break;
    const json::value& payload = at(event, "payload");
    if (json::text_member(payload, "phase") == phase) return payload;
  }
  return nullptr;
}

// Also describes a failed check: only phase and error differ from the idle state, as no version is
// under way.
json::value idle_state(json::value error = nullptr, std::string_view phase = "idle") {
  return json::object{{"phase", phase},         {"version", nullptr},
                      {"silent_update", false}, {"ready", false},
                      {"received", 0},          {"total", nullptr},
                      {"error", error},         {"installed_version", "0.6.22"},
                      {"updated_to", nullptr}};
}

}  // namespace

TEST(UpdateCommands, ACheckAnswersTheStatusAndAFailedOneIsKeptUntilTheNextSuccess) {
  test_support::HttpsFake fake{{std::string(kFeedHost)}};
  test_support::TestEndpoints endpoints{fake};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();

  EXPECT_EQ(session.ask("software_update_state"), result_of(idle_state()));
  // With nothing running, a cancel is answered like a successful one.
  EXPECT_EQ(session.ask("cancel_software_update"), result_of(nullptr));

  // A capital V is refused, while the "v0.7.0" served later is accepted and reported as "0.7.0".
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("V0.7.0"));
  const std::string refused(services::update::kLatestVersionInvalid);
  EXPECT_EQ(session.ask("check_software_update"), error_of(refused));
  EXPECT_EQ(at(session.event("software-update-state"), "payload"), idle_state())
      << "rebuilt from disk at the first question";
  EXPECT_EQ(at(session.event("software-update-state"), "payload"),
            idle_state(json::value(refused), "error"));
  // Asking gives the same state as the event, so a page that missed the event can still learn of
  // the failure.
  EXPECT_EQ(session.ask("software_update_state"),
            result_of(idle_state(json::value(refused), "error")));
  const fs::path record = services::update::failure_path(session.data());
  ASSERT_TRUE(fs::exists(record));

  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("v0.7.0"));
  const json::value answer = session.ask("check_software_update");
  const json::value* status = json::member(answer, "result");
  ASSERT_TRUE(status) << json::compact(answer);
  // The time of the check cannot be known beforehand, so it is only tested for being a number and
  // then copied into the expected answer.
  const auto checked_at = json::member(*status, "checked_at");
  ASSERT_TRUE(checked_at && checked_at->is_number());
  // Comparing the whole answer is what proves that the feed's signature is not passed on to the
  // page.
  EXPECT_EQ(answer, result_of(json::object{
                        {"available", true},
                        {"checked_at", *checked_at},
                        {"current_version", "0.6.22"},
                        {"download_url", "https://dl.example/k.tar.gz"},
                        {"force_update", false},
                        {"latest_version", "0.7.0"},
                        {"release_history", json::array{json::object{{"changes", json::array{"c"}},
                                                                     {"version", "0.7.0"}}}},
                        {"release_notes", json::array{"faster"}},
                        {"silent_update", false},
                    }))
      << "the signature stays in the core";
  EXPECT_FALSE(fs::exists(record)) << "a success ends the check failure";
  EXPECT_EQ(session.ask("software_update_state"), result_of(idle_state()));
}

TEST(UpdateCommands, AnInstallFailureIsShownAtStartAndOutlivesASuccessfulCheck) {
  test_support::HttpsFake fake{{std::string(kFeedHost)}};
  test_support::TestEndpoints endpoints{fake};
  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("0.7.0"));
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  const fs::path record = services::update::failure_path(session.data());
  // The core has not run yet, so the folder for its record has to be made here.
  fs::create_directories(record.parent_path());
  // The operation is what matters: a successful check clears a failed check's record but leaves
  // one marked "install".
  const std::string stored =
      R"({"version":"0.7.0","silent_update":true,"error":"装不上","failed_at":1,"operation":"install"})";
  write_file(record, stored);
  session.start();

  // Version, silent flag and error come from the record; the installed version comes from the
  // running core.
  const json::value failed = json::object{{"phase", "error"},      {"version", "0.7.0"},
                                          {"silent_update", true}, {"ready", false},
                                          {"received", 0},         {"total", nullptr},
                                          {"error", "装不上"},     {"installed_version", "0.6.22"},
                                          {"updated_to", nullptr}};
  EXPECT_EQ(session.ask("software_update_state"), result_of(failed));
  EXPECT_TRUE(json::member(session.ask("check_software_update"), "result"));
  EXPECT_EQ(test_support::read_file(record), stored) << "an install failure stays";
  EXPECT_EQ(session.ask("software_update_state"), result_of(failed));
}

TEST(UpdateCommands, ASilentUpdateIsPreparedByTheCheckAndInstalledAtQuit) {
  test_support::MinisignSigner signer("release");
  const std::string bytes = package();
  test_support::HttpsFake fake{{std::string(kFeedHost), std::string(kPackageHost)}};
  test_support::TestEndpoints endpoints{fake};
  // Without this the core would refuse the package, as its signature is made with a key that
  // exists only for the test.
  endpoints.trust_update_key(signer.public_key());
  // The signature covers the package's bytes together with the version, so both must be the ones
  // served.
  fake.route(std::string(kFeedHost), std::string(kFeedPath),
             signed_feed(signer.feed_signature(bytes, "0.7.0"), true));
  FakeRoute served;
  served.body = bytes;
  fake.route(std::string(kPackageHost), std::string(kPackagePath), served);
  TestBundle bundle;
  // Started from the bundle's folder, because that is the folder an update replaces.
  test_support::CoreSession session{bundle.core};
  session.start();

  ASSERT_TRUE(json::member(session.ask("check_software_update"), "result"));
  const json::value ready =
      json::object{{"phase", "ready"},         {"version", "0.7.0"},
                   {"silent_update", true},    {"ready", true},
                   {"received", bytes.size()}, {"total", bytes.size()},
                   {"error", nullptr},         {"installed_version", "0.6.22"},
                   {"updated_to", nullptr}};
  // The check's own answer does not tell that the package is there, so the test waits for the
  // ready event before looking at the file.
  EXPECT_EQ(state_in_phase(session, "ready"), ready);
  EXPECT_EQ(session.ask("software_update_state"), result_of(ready));
  EXPECT_EQ(test_support::read_file(services::update::payload_path(session.data())), bytes);

  // The command succeeds without installing: the package was already prepared, and the folder
  // changes only when the core quits.
  EXPECT_EQ(session.ask("install_software_update"), result_of(nullptr))
      << "a silent update is only prepared";
  EXPECT_EQ(fake.count(kPackageHost, kPackagePath), 1u) << "the prepared package is reused";
  EXPECT_FALSE(fs::exists(bundle.folder / "installed.txt"));

  // Quitting takes this request and then the end of input. The files are looked at only after
  // wait, since the installation belongs to the exit.
  EXPECT_EQ(session.ask("__prepare_exit"), result_of(nullptr));
  session.process().close_input();
  EXPECT_EQ(session.process().wait(), 0);
  EXPECT_EQ(test_support::read_file(bundle.folder / "installed.txt"), "0.7.0");
  EXPECT_EQ(test_support::read_file(services::update::installed_path(session.data())),
            R"({"version":"0.7.0"})")
      << "for the launcher started next";
  // The prepared package is cleared away once installed, so the next start does not find it
  // waiting again.
  EXPECT_FALSE(fs::exists(services::update::manifest_path(session.data())));
  EXPECT_FALSE(fs::exists(services::update::payload_path(session.data())));
}

TEST(UpdateCommands, InstallNowReplacesTheFolderAndStartsTheNewCore) {
  test_support::MinisignSigner signer("release");
  const std::string bytes = package();
  test_support::HttpsFake fake{{std::string(kFeedHost), std::string(kPackageHost)}};
  test_support::TestEndpoints endpoints{fake};
  endpoints.trust_update_key(signer.public_key());
  FakeRoute served;
  served.body = bytes;
  fake.route(std::string(kPackageHost), std::string(kPackagePath), served);
  TestBundle bundle;
  test_support::CoreSession session{bundle.core};
  session.start();

  // There has been no check in this session, so there is nothing to install and no request to the
  // package host is needed.
  EXPECT_EQ(session.ask("install_software_update"), error_of(services::kCheckFirst));
  // The package and the key are right, but the signature is made for 0.6.24 while the feed offers
  // 0.7.0.
  fake.route(std::string(kFeedHost), std::string(kFeedPath),
             signed_feed(signer.feed_signature(bytes, "0.6.24"), false));
  ASSERT_TRUE(json::member(session.ask("check_software_update"), "result"));
  const std::string refused = services::update_error({services::UpdaterError::Kind::signature});
  EXPECT_EQ(session.ask("install_software_update"), error_of(refused))
      << "a signature for another version";
  // The refusal is also written to disk, marked as an install failure and not as a failed check.
  const auto record = services::update::parse_failure(
      test_support::read_file(services::update::failure_path(session.data())));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operation, "install");
  EXPECT_TRUE(fs::exists(bundle.core)) << "nothing was installed";

  fake.route(std::string(kFeedHost), std::string(kFeedPath),
             signed_feed(signer.feed_signature(bytes, "0.7.0"), false));
  // The check is repeated so that the core takes up the corrected signature from the feed.
  ASSERT_TRUE(json::member(session.ask("check_software_update"), "result"));
  // Sent without waiting for an answer: the core gives way to the new one, and the end of the
  // process is the sign to wait for.
  session.send("install_software_update", json::object());
  EXPECT_EQ(session.process().wait(), 0) << "the installed core, which only exits, runs";
  EXPECT_EQ(test_support::read_file(bundle.folder / "installed.txt"), "0.7.0");
  // The record left by the refused attempt is gone after the successful one.
  EXPECT_FALSE(fs::exists(services::update::failure_path(session.data())));
}

TEST(UpdateCommands, ACancelledDownloadIsRecordedOnlyWhenThePlayerStartedIt) {
  test_support::MinisignSigner signer("release");
  const std::string bytes = package();
  test_support::HttpsFake fake{{std::string(kFeedHost), std::string(kPackageHost)}};
  test_support::TestEndpoints endpoints{fake};
  endpoints.trust_update_key(signer.public_key());
  FakeRoute stalled;
  stalled.body = bytes;
  // The transfer begins and then hangs for 20 seconds, which leaves time for a second request and
  // a cancel while it is running.
  stalled.stall_after = 10;
  stalled.stall_time = std::chrono::seconds(20);
  fake.route(std::string(kPackageHost), std::string(kPackagePath), stalled);
  TestBundle bundle;
  test_support::CoreSession session{bundle.core};
  session.start();
  const fs::path record = services::update::failure_path(session.data());

  // The player's install: a second one waits its turn, a cancel ends it.
  fake.route(std::string(kFeedHost), std::string(kFeedPath),
             signed_feed(signer.feed_signature(bytes, "0.7.0"), false));
  ASSERT_TRUE(json::member(session.ask("check_software_update"), "result"));
  const int install = session.send("install_software_update", json::object());
  // The first progress event proves that the download has begun; without this wait the next
  // request could arrive too early.
  ASSERT_FALSE(session.event("software-update-progress").is_null());
  // The second install is answered with an error at once and does not disturb the first.
  EXPECT_EQ(session.ask("install_software_update"), error_of(services::kTransferUnderWay));
  // The cancel itself succeeds; the error goes to the install request that was still open.
  EXPECT_EQ(session.ask("cancel_software_update"), result_of(nullptr));
  EXPECT_EQ(test_support::outcome(session.response(install)),
            error_of(services::kDownloadCancelled));
  const auto failure = services::update::parse_failure(test_support::read_file(record));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->operation, "install");
  EXPECT_EQ(failure->error, services::kDownloadCancelled);
  EXPECT_EQ(failure->version, "0.7.0");
  EXPECT_FALSE(failure->silent_update);

  // A silent preparation: cancelled, it leaves no record and the idle phase.
  fs::remove(record);
  fake.route(std::string(kFeedHost), std::string(kFeedPath),
             signed_feed(signer.feed_signature(bytes, "0.7.0"), true));
  ASSERT_TRUE(json::member(session.ask("check_software_update"), "result"));
  // Also uses up the earlier events, so the idle state found after the cancel cannot be one from
  // before the download.
  ASSERT_FALSE(state_in_phase(session, "downloading").is_null());
  EXPECT_EQ(session.ask("install_software_update"), result_of(nullptr))
      << "a second preparation leaves the running one alone";
  EXPECT_EQ(session.ask("cancel_software_update"), result_of(nullptr));
  const json::value settled = state_in_phase(session, "idle");
  // If no idle event came, settled is null and the comparison with 0 fails instead of reading a
  // missing member.
  EXPECT_EQ(json::member(settled, "received") ? *json::member(settled, "received") : nullptr,
            json::value(0));
  EXPECT_FALSE(fs::exists(record));
  // Without a manifest there is no prepared package left for the core to install when it quits.
  EXPECT_FALSE(fs::exists(services::update::manifest_path(session.data())));
}

}  // namespace rpc
