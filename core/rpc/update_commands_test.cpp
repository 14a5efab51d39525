// The launcher's update commands through the line protocol of the built core,
// against a loopback stand-in for the update service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/services/update/feed.h"
#include "core/services/update/update_folder.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::FakeRoute;
using test_support::result_of;
using test_support::write_file;

namespace {

constexpr std::string_view kFeedHost = "update.vantlock.app";
constexpr std::string_view kFeedPath = "/vantlock/software/up.php";

FakeRoute feed(std::string_view latest) {
  FakeRoute route;
  route.content_type = "application/json";
  route.body = std::string(R"({"latest_version":")") + std::string(latest) +
               R"(","force_update":false,"download_url":"https://dl.example/k.tar.gz",)"
               R"("signature":"sig","release_notes":["faster"],)"
               R"("release_history":[{"version":"0.7.0","changes":["c"]}]})";
  return route;
}

json::value idle_state(json::value error = nullptr, std::string_view phase = "idle") {
  return json::object{{"phase", phase}, {"version", nullptr}, {"silent_update", false},
                      {"ready", false}, {"received", 0},      {"total", nullptr},
                      {"error", error}};
}

}  // namespace

TEST(UpdateCommands, ACheckAnswersTheStatusAndAFailedOneIsKeptUntilTheNextSuccess) {
  test_support::HttpsFake fake{{std::string(kFeedHost)}};
  test_support::TestEndpoints endpoints{fake};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();

  EXPECT_EQ(session.ask("software_update_state"), result_of(idle_state()));
  EXPECT_EQ(session.ask("cancel_software_update"), result_of(nullptr));

  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("V0.7.0"));
  const std::string refused(services::update::kLatestVersionInvalid);
  EXPECT_EQ(session.ask("check_software_update"), error_of(refused));
  EXPECT_EQ(at(session.event("software-update-state"), "payload"), idle_state())
      << "rebuilt from disk at the first question";
  EXPECT_EQ(at(session.event("software-update-state"), "payload"),
            idle_state(json::value(refused), "error"));
  EXPECT_EQ(session.ask("software_update_state"),
            result_of(idle_state(json::value(refused), "error")));
  const fs::path record = services::update::failure_path(session.data());
  ASSERT_TRUE(fs::exists(record));

  fake.route(std::string(kFeedHost), std::string(kFeedPath), feed("v0.7.0"));
  const json::value answer = session.ask("check_software_update");
  const json::value* status = json::member(answer, "result");
  ASSERT_TRUE(status) << json::compact(answer);
  const auto checked_at = json::member(*status, "checked_at");
  ASSERT_TRUE(checked_at && checked_at->is_number());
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
  fs::create_directories(record.parent_path());
  const std::string stored =
      R"({"version":"0.7.0","silent_update":true,"error":"装不上","failed_at":1,"operation":"install"})";
  write_file(record, stored);
  session.start();

  const json::value failed = json::object{
      {"phase", "error"}, {"version", "0.7.0"}, {"silent_update", true}, {"ready", false},
      {"received", 0},    {"total", nullptr},   {"error", "装不上"}};
  EXPECT_EQ(session.ask("software_update_state"), result_of(failed));
  EXPECT_TRUE(json::member(session.ask("check_software_update"), "result"));
  EXPECT_EQ(test_support::read_file(record), stored) << "an install failure stays";
  EXPECT_EQ(session.ask("software_update_state"), result_of(failed));
}

}  // namespace rpc
