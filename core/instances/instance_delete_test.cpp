/*
 * Tests the id check, and delete_instance_core against an AppState made in a temporary folder.
 * Each deletion test lists an instance, prepares the failure-report table, calls the core directly
 * without the operation lock, and then reads the tables back.
 */
#include "core/instances/instance_delete.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/assistant/failures/game_errors.h"
#include "core/state/app_state.h"
#include "tests/support/temp_dir.h"

namespace instances {

namespace fs = std::filesystem;

namespace {

TEST(CanonicalUuid, OnlyTheLowerCaseHyphenatedFormPasses) {
  for (std::string_view id :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(instances::canonical_uuid(id)) << id;
  // Each text breaks one rule: upper case, no hyphens (32 characters), braces (38), a digit short
  // (35), empty, an underscore at index 23, and a "g" at index 7.
  for (std::string_view id :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950", "",
        "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5g-d9cb-469f-a165-70867728950e"})
    EXPECT_FALSE(instances::canonical_uuid(id)) << id;
}

// Reports are kept under their own tokens, so the instance's are found by
// what they are about, not by their key.
TEST(InstanceDelete, EveryPendingReportOfTheInstanceGoesAndNoOther) {
  test_support::TempDir home;
  const fs::path data = home / "data";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto created = state::AppState::create(data);
  ASSERT_TRUE(created) << created.error();
  state::AppState& state = **created;
  state::Instance instance{.id = id,
                           .name = "Gone",
                           .version = "1.20.1",
                           .loader = "原版",
                           .game_dir = (data / "instances" / id).string(),
                           .managed = true};
  ASSERT_TRUE(
      state.update_db_blocking([&](state::Database& db) { db.instances.push_back(instance); }));
  // Gives the delete a real folder to remove; without it, the later check that the folder is gone
  // would prove nothing.
  test_support::write_file(data / "instances" / id / "options.txt", "");
  auto report = [](std::string token, std::string about) {
    auto made = std::make_shared<assistant::failures::Report>();
    made->token = std::move(token);
    made->instance_id = std::move(about);
    return std::shared_ptr<const assistant::failures::Report>(std::move(made));
  };
  {
    // The braces drop this guard before the core locks the same table.
    auto reports = *state.failure_reports.lock();
    (*reports)["t1"] = report("t1", id);
    (*reports)["t2"] = report("t2", "another");
    (*reports)["t3"] = report("t3", id);
    (*reports)[id] = report(id, "another");  // a token that happens to equal the id
  }

  ASSERT_TRUE(instances::delete_instance_core(state, id, instance.game_dir));
  // Of the four reports, t1 and t3 name the instance and go. The two left are t2 and the one whose
  // key equals the id but which is about another instance.
  auto reports = *state.failure_reports.lock();
  EXPECT_EQ(reports->size(), 2u);
  EXPECT_TRUE(reports->contains("t2"));
  EXPECT_TRUE(reports->contains(id));
  EXPECT_FALSE(fs::exists(data / "instances" / id));
  EXPECT_TRUE(state.database.lock().value()->instances.empty());
}

TEST(InstanceDelete, ABrokenReportTableIsNamedAfterEverythingElseIsDone) {
  test_support::TempDir home;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto created = state::AppState::create(home / "data");
  ASSERT_TRUE(created);
  state::AppState& state = **created;
  // This folder is only recorded, never created by the test, so the core also has to get through
  // its file steps with nothing there to remove.
  const std::string folder = (home / "data" / "instances" / id).string();
  ASSERT_TRUE(state.update_db_blocking([&](state::Database& db) {
    db.instances.push_back({.id = id, .name = "x", .game_dir = folder, .managed = true});
  }));
  // The report table is the last thing the core locks, so breaking it leaves the earlier steps to
  // finish; the empty list below shows that they did.
  state.failure_reports.break_for_test();
  EXPECT_EQ(instances::delete_instance_core(state, id, folder).error(),
            instances::kReportTableBroken);
  EXPECT_TRUE(state.database.lock().value()->instances.empty());
}

}  // namespace

}  // namespace instances
