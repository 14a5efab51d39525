// The current-skin and skin-library commands through the line protocol of
// the built core.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/accounts/account_skins.h"
#include "core/accounts/skin_files.h"
#include "core/accounts/skin_library.h"
#include "core/accounts/skin_library_commands.h"
#include "core/accounts/skin_png.h"
#include "core/base/json.h"
#include "core/net/connectivity.h"
#include "core/state/app_state.h"
#include "tests/support/core_session.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::outcome;
using test_support::read_file;
using test_support::result_of;
using test_support::text;
using test_support::write_file;

namespace {

// The fixture fills the data directory in-process, through AppState, and only then starts the core
// under test. The tests talk to that core through ask, or through send and response when requests
// must overlap, and they compare whole outcomes, so a changed error sentence fails a row just as a
// changed result does.
class SkinCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(data());
    ASSERT_TRUE(state) << state.error();
    // The two ids are used by name in the rows: a skin can be assigned to "off", while "ms" is the
    // account that must be refused as managed elsewhere.
    test_support::add_accounts(**state, {test_support::offline_account("off", "Steve"),
                                         test_support::microsoft_account("ms", "Online")});
    test_support::place_agent(data());
    session.start();
  }
  fs::path data() const { return session.data(); }
  fs::path home() const { return session.home(); }
  // Waits for the answer and reduces it to its outcome, which is the form result_of and error_of
  // build, so rows compare directly without request ids.
  json::value ask(std::string_view command, json::value arguments = json::object()) {
    return outcome(session.ask(command, arguments));
  }
  static std::string invalid(std::string_view key) {
    return "Invalid or missing argument: " + std::string(key);
  }

  // Every outbound connection is refused: the machine is offline.
  test_support::TestEndpoints offline{std::uint16_t{1}};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // The picture carries ancillary chunks so that the cleaning has something to act on; the
  // expected images and exports are compared with the cleaned bytes, not with these.
  const std::string png =
      test_support::make_png({.ancillary = test_support::every_ancillary_kind()});
  // Initialized from png, so it must stay declared after it. The dereference relies on the fixture
  // picture being one that clean_png accepts.
  const std::string cleaned = *accounts::clean_png(png);
};

// The rows build on each other: an import, a model change and an export act on one current skin,
// and the reset then takes it away again.
TEST_F(SkinCommands, TheCurrentSkinRows) {
  EXPECT_EQ(ask("skin_profile"),
            result_of(json::value{{"image", nullptr}, {"model", "default"}, {"source", ""}}));
  // A number is not a string and fails as an argument, while "Slim" is a string and fails on the
  // model's own rule, which is case-sensitive.
  EXPECT_EQ(ask("skin_model", {{"model", 1}}), error_of(invalid("model")));
  EXPECT_EQ(ask("skin_model", {{"model", "Slim"}}), error_of(accounts::kModelInvalid));
  EXPECT_EQ(ask("skin_import", json::object()), error_of(invalid("path")));

  write_file(home() / "in.png", png);
  EXPECT_EQ(ask("skin_import", {{"path", (home() / "in.png").string()}}), result_of(nullptr));
  EXPECT_EQ(ask("skin_model", {{"model", "slim"}}), result_of(nullptr));
  EXPECT_EQ(ask("skin_profile"), result_of(json::value{{"image", accounts::png_data_url(cleaned)},
                                                       {"model", "slim"},
                                                       {"source", "已上传到本机皮肤库"}}));
  // Nothing here creates the "exported" directory, so the command has to make it.
  const fs::path out = home() / "exported/skin.png";
  EXPECT_EQ(ask("skin_export", {{"path", out.string()}}), result_of(nullptr));
  EXPECT_EQ(read_file(out), cleaned);
  EXPECT_TRUE(test_support::pngcheck(read_file(out)).first);
  EXPECT_EQ(ask("skin_reset"), result_of(nullptr));
  // The file from the first export still exists at this path; the error comes from there being no
  // custom skin any more.
  EXPECT_EQ(ask("skin_export", {{"path", out.string()}}), error_of(accounts::kNoCustomSkin));
  // The machine is offline in this fixture, yet the answer names the player, so a malformed name
  // is reported ahead of the missing connection.
  EXPECT_EQ(ask("skin_download", {{"player", "a-b"}}), error_of(accounts::kPlayerInvalid));
}

// One skin goes through its whole life here: imported, renamed, assigned, unassigned, exported and
// removed. The id returned by the import carries through the rows, so their order matters.
TEST_F(SkinCommands, TheLibraryRows) {
  EXPECT_EQ(ask("skin_library"),
            result_of(json::value{
                {"assignments", json::object()}, {"limit", 100}, {"skins", json::array()}}));
  write_file(home() / "Creeper.png", png);
  json::value imported = ask("skin_library_import", {{"path", (home() / "Creeper.png").string()}});
  const std::string id = text(at(imported, "result", "added_id"));
  // The skin takes its name from the file name without the extension: "Creeper.png" becomes
  // "Creeper".
  EXPECT_EQ(at(imported, "result", "skins", 0, "name"), "Creeper");
  EXPECT_EQ(at(imported, "result", "skins", 0, "image"),
            json::value(accounts::png_data_url(cleaned)));

  EXPECT_EQ(ask("skin_library_update", {{"id", id}, {"name", " Renamed "}}),
            error_of(invalid("model")));
  // The blanks around " Renamed " are trimmed before the name is stored.
  EXPECT_EQ(at(ask("skin_library_update", {{"id", id}, {"name", " Renamed "}, {"model", "slim"}}),
               "result", "skins", 0, "name"),
            "Renamed");

  // The optional id is read first; a missing account id is named; camelCase is accepted.
  EXPECT_EQ(ask("skin_library_apply", {{"id", 5}}), error_of(invalid("id")));
  EXPECT_EQ(ask("skin_library_apply", {{"id", id}}), error_of(invalid("account_id")));
  // A null id counts as no id rather than as a wrong type, so the complaint moves on to the
  // missing account_id.
  EXPECT_EQ(ask("skin_library_apply", {{"id", nullptr}}), error_of(invalid("account_id")));
  EXPECT_EQ(ask("skin_library_apply", {{"id", id}, {"account_id", "ms"}}),
            error_of(accounts::skin_library::kManagedElsewhere));
  EXPECT_EQ(
      at(ask("skin_library_apply", {{"id", id}, {"accountId", "off"}}), "result", "assignments"),
      (json::value{{"off", id}}));
  // Applying without an id clears the account's assignment: the map goes from one entry for "off"
  // back to empty.
  EXPECT_EQ(at(ask("skin_library_apply", {{"account_id", "off"}}), "result", "assignments"),
            json::object());

  const fs::path out = home() / "new/dir/out.png";
  EXPECT_EQ(ask("skin_library_export", {{"id", id}, {"path", out.string()}}), result_of(nullptr));
  EXPECT_EQ(read_file(out), cleaned);
  EXPECT_EQ(ask("skin_library_export", {{"id", "nope"}, {"path", out.string()}}),
            error_of(accounts::skin_library::kSkinGoneChoose));
  // Uppercase "NOPE" fails on the form of the id. The second removal below uses a well-formed id
  // that is no longer in the library and gets a different error.
  EXPECT_EQ(ask("skin_library_remove", {{"id", "NOPE"}}),
            error_of(accounts::skin_library::kIdInvalid));
  EXPECT_EQ(at(ask("skin_library_remove", {{"id", id}}), "result", "skins"), json::array());
  EXPECT_EQ(ask("skin_library_remove", {{"id", id}}), error_of(accounts::skin_library::kSkinGone));
  // No probe answers here, so the machine is offline.
  EXPECT_EQ(ask("skin_library_download", {{"player", "Notch"}}), error_of(net::kOffline));
}

// Library commands sent at once take turns: each answers the whole library
// as of its own save, so the answers count one to five skins.
TEST_F(SkinCommands, LibraryCommandsAtOnceNeverInterleave) {
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) {
    const fs::path file = home() / ("skin" + std::to_string(i) + ".png");
    // Each picture gets its own seed, 2 to 6, so the five imports do not send the same file.
    write_file(file, test_support::make_png({.seed = static_cast<std::uint32_t>(i + 2)}));
    // Sends without waiting for the answer, unlike ask, so the five imports can be pending
    // together.
    ids.push_back(session.send("skin_library_import", {{"path", file.string()}}));
  }
  // A set drops duplicates: if two imports had started from the same library, both would answer
  // the same count and fewer than five values would remain.
  std::set<std::size_t> counts;
  for (int id : ids) {
    json::value answer = outcome(session.response(id));
    counts.insert(at(answer, "result", "skins").as_array().size());
  }
  EXPECT_EQ(counts, (std::set<std::size_t>{1, 2, 3, 4, 5}));
  // Reads the index from disk, so a skin that was answered but lost by a later save would show up
  // here.
  auto library = accounts::skin_library::read_index(data());
  ASSERT_TRUE(library);
  EXPECT_EQ(library->skins.size(), 5u);
  for (const auto& skin : library->skins) {
    const std::string stored = read_file(data() / "skins/library" / (skin.id + ".png"));
    // Cleaning a stored file again must change nothing, which shows that the library keeps the
    // cleaned form.
    EXPECT_EQ(accounts::clean_png(stored), stored);
    EXPECT_TRUE(test_support::pngcheck(stored).first);
  }
}

}  // namespace

}  // namespace rpc
