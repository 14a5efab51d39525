// The page vocabulary by length, and the census of the command rows against it.

#include "core/legacy/door/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "core/rpc/command_table.h"
#include "core/rpc/dispatch.h"

namespace legacy::door {
namespace {

// Pins the size of each table and the total, so adding or removing a name means changing its count
// here and both totals of 135.
TEST(PageVocabulary, HoldsTheNamesByLength) {
  const std::map<std::size_t, std::size_t> counts = {
      {8, 3},   {9, 1},   {10, 7},  {11, 6}, {12, 12}, {13, 16}, {14, 5}, {15, 8}, {16, 13},
      {17, 11}, {18, 10}, {19, 11}, {20, 6}, {21, 12}, {22, 4},  {23, 7}, {25, 2}, {26, 1}};
  std::size_t total = 0;
  // Runs past the 32 at which vocabulary() stops, so a name of 33 to 40 bytes would fail here, as
  // its length has no entry in counts.
  for (std::size_t length = 0; length <= 40; ++length) {
    auto names = names_of_length(length);
    // Lengths without an entry, such as 24, must give an empty list.
    auto expected = counts.contains(length) ? counts.at(length) : 0;
    EXPECT_EQ(names.size(), expected) << length;
    for (std::string_view name : names) EXPECT_EQ(name.size(), length) << name;
    total += names.size();
  }
  auto all = vocabulary();
  EXPECT_EQ(total, 135u);
  // The set drops duplicates, so 135 here shows that the names are distinct and that vocabulary()
  // reaches as many as the loop above counted.
  EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), 135u);
}

TEST(PageVocabulary, ComparesOnlyNamesOfTheSameLength) {
  struct Case {
    std::string name;
    bool known;
    std::size_t comparisons;
  };
  // For an unknown name the expected count is the size of the table for its length: 15 capital
  // letters and underscores meet 8 entries, and the trailing blank makes snapshot 9 bytes long, so
  // it meets the single 9-byte name. Lengths 0, 7, 24 and 27 have no table and cost nothing.
  const std::vector<Case> cases = {
      {"sign_out", true, 1},
      {"repair_macos_dock_branding", true, 1},
      {"abcdefg", false, 0},
      {std::string(24, 'a'), false, 0},
      {std::string(27, 'a'), false, 0},
      {"", false, 0},
      {"OPEN_LOGIN_PAGE", false, 8},
      {"snapshot ", false, 1},
      {"open_product_websit", false, 11},
      {"stop_instancf", false, 16},
      {"__capabilities", false, 5},
      {"__can_release", false, 16},
      {"__host_dialog_state", false, 11},
  };
  for (const Case& c : cases) {
    Recognised outcome = recognise(c.name);
    EXPECT_EQ(outcome.known, c.known) << c.name;
    // For a known name the count depends on its place in the table, so only a miss, which runs
    // through the whole table, has its count checked.
    if (!c.known) {
      EXPECT_EQ(outcome.comparisons, c.comparisons) << c.name;
    }
  }
}

// Names whose rows other work adds (with their kinds); the list shrinks to
// nothing as they land.
const std::set<std::string_view> kExpectedMissing = {
    "touch_bar_update",
    "repair_macos_dock_branding",
    "install_software_update",
    "select_plan_instance",
    "discard_plan",
    "execute_plan",
    "ask_assistant",
};

// Checks both directions: a row must carry a vocabulary name, and a name without a page must be
// listed in kExpectedMissing. Giving one of those names its page therefore means removing it from
// that list.
TEST(CommandCensus, EveryRowIsAVocabularyNameAndTheRestAreKnownToBeMissing) {
  auto names = vocabulary();
  const std::set<std::string_view> vocabulary_names(names.begin(), names.end());
  std::set<std::string_view> served;
  for (const rpc::CommandRow* row : rpc::all_rows()) {
    // Names with two leading underscores stay outside the vocabulary and must have no page, so
    // recognise does not know them.
    if (row->name.starts_with("__")) {
      EXPECT_EQ(row->page, nullptr) << row->name;
      continue;
    }
    EXPECT_TRUE(vocabulary_names.contains(row->name)) << row->name;
    // A row with a null page has a valid name but does not count as served, so it lands among the
    // missing.
    if (row->page) served.insert(row->name);
  }
  std::set<std::string_view> missing;
  for (std::string_view name : names)
    if (!served.contains(name)) missing.insert(name);
  EXPECT_EQ(missing, kExpectedMissing);
  // With seven names missing, 128 are served. One served name outside the vocabulary would push
  // the sum to 136.
  EXPECT_EQ(served.size() + missing.size(), 135u);
}

TEST(CommandCensus, RowsCarryTheirPageKinds) {
  const std::set<std::string_view> sync = {"open_product_website",
                                           "open_login_page",
                                           "sign_out",
                                           "export_theme",
                                           "automation_tree",
                                           "read_logs",
                                           "open_privacy_settings",
                                           "permission_status",
                                           "video_presets",
                                           "select_plan_instance",
                                           "discard_plan",
                                           "stop_instance",
                                           "cancel_job",
                                           "offline_launcher",
                                           "open_instance",
                                           "restore_instance",
                                           "archive_instance",
                                           "import_instance",
                                           "scan_import",
                                           "list_trash",
                                           "list_worlds",
                                           "instance_launch_options",
                                           "versions_cached",
                                           "instance_list",
                                           "skin_profile",
                                           "backup_worlds",
                                           "theme_library",
                                           "content_catalog_inventory",
                                           "mod_catalog_inventory",
                                           "cancel_software_update",
                                           "multiplayer_cancel_join",
                                           "terracotta_status",
                                           "software_update_state",
                                           "cancel_external_login",
                                           "drop_discard",
                                           "backup_device",
                                           "multiplayer_sessions",
                                           "game_error_ack",
                                           "game_error_pending"};
  const std::set<std::string_view> heap = {"launch_instance", "update_instance", "multiplayer_join",
                                           "install_software_update", "touch_bar_update"};
  EXPECT_EQ(sync.size(), 39u);
  for (const rpc::CommandRow* row : rpc::all_rows()) {
    // Rows without a page are skipped, so a name may stand in the sets above before its row can be
    // checked.
    if (!row->page) continue;
    // A row named in neither set is expected to be async, apart from p2p_network; a new page
    // command of another kind has to be entered above.
    rpc::PageKind expected = sync.contains(row->name)     ? rpc::PageKind::sync
                             : heap.contains(row->name)   ? rpc::PageKind::heap
                             : row->name == "p2p_network" ? rpc::PageKind::sync_step
                                                          : rpc::PageKind::async;
    EXPECT_EQ(row->kind, expected) << row->name;
  }
}

}  // namespace
}  // namespace legacy::door
