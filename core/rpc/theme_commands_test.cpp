// The theme and background commands through the line protocol of the built
// core: the library file in its written form, the refusals, the pictures,
// and that none of them announces anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/themes/launcher_theme.h"
#include "core/accounts/themes/theme_backgrounds.h"
#include "core/base/json.h"
#include "tests/support/core_session.h"
#include "tests/support/jpeg_fixtures.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::jpeg_data_url;
using test_support::make_jpeg;
using test_support::parse_json;
using test_support::read_file;
using test_support::result_of;
using test_support::write_file;

namespace {

// These tests send theme and picture requests to a running core and compare the answers with the
// files it writes. Custom themes are copies of the first built-in one with their own id and name,
// plus a note member that the stored form must not keep. The fixture finds the library file and
// the picture folder with the core's own path functions. Requests are sent one by one where the
// file is compared after each, and all together where whole writes are to be proved.
json::value custom_theme(std::string_view id, std::string_view name) {
  json::value theme = accounts::themes::builtins().at(0);
  theme.as_object()["id"] = id;
  theme.as_object()["name"] = name;
  theme.as_object()["note"] = "dropped";
  return theme;
}

class ThemeCommands : public ::testing::Test {
 protected:
  // Worked out from the session's data directory, so the test looks exactly where the core writes.
  fs::path library_file() const { return accounts::themes::library_path(session.data()); }
  fs::path pictures() const { return accounts::themes::theme_backgrounds::folder(session.data()); }
  // Always sends both arguments; the cases with a missing or wrongly typed one call session.ask
  // themselves.
  json::value sync(json::value selected, json::array themes) {
    return session.ask("theme_sync_library", {{"selected", selected}, {"themes", themes}});
  }

  // Every frame the core wrote so far answered a request: no event came.
  void expect_only_responses() {
    const int last = session.send("theme_library", json::object());
    session.response(last);
    // Positions count from 0 and ids from 1, one answer for each request: the answer to request 7
    // must be frame 6, and a single event before it would make it 7. This holds only when the
    // earlier requests have all been answered.
    EXPECT_EQ(session.position_of_response(last), static_cast<std::size_t>(last - 1));
  }

  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(ThemeCommands, TheLibraryIsWrittenPrettyAndReadBack) {
  session.start();
  // Before the first sync there is no library to read, and the answer is the default choice with
  // an empty list.
  EXPECT_EQ(session.ask("theme_library"),
            result_of(parse_json(R"({"selected": "ore", "themes": []})")));

  // "deep" is accepted without being in the sent list, unlike "gone" in the refusal test.
  EXPECT_EQ(sync("deep", {}), result_of(nullptr));
  EXPECT_EQ(read_file(library_file()), "{\n  \"selected\": \"deep\",\n  \"themes\": []\n}");

  // The "<" in the name shows that the writer leaves such characters as they are instead of
  // escaping them.
  EXPECT_EQ(sync("mine", {custom_theme("mine", "a<b")}), result_of(nullptr));
  const std::string written = read_file(library_file());
  EXPECT_FALSE(written.ends_with("\n"));
  // A whole number keeps its fraction as 16.0. The six spaces come from three levels of two: the
  // library, the list and the theme.
  EXPECT_NE(written.find("\n      \"radius\": 16.0,\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\"name\": \"a<b\""), std::string::npos) << written;
  EXPECT_EQ(written.find("note"), std::string::npos) << written;
  // The expected theme is what validate makes of the input, so the file must hold the checked form
  // and not the sent one.
  json::value stored = accounts::themes::validate(custom_theme("mine", "a<b")).value();
  EXPECT_EQ(written, json::pretty(json::object{{"selected", "mine"}, {"themes", {stored}}}, 2));
  EXPECT_EQ(session.ask("theme_library"),
            result_of(json::object{{"selected", "mine"}, {"themes", {stored}}}));

  // The host's compact form reads the same.
  write_file(library_file(),
             json::compact(json::object{{"selected", "mine"}, {"themes", {stored}}}));
  EXPECT_EQ(at(session.ask("theme_library"), "result", "themes", 0), stored);

  expect_only_responses();
}

TEST_F(ThemeCommands, RefusedSyncsLeaveTheFileAsItWas) {
  session.start();
  // An accepted sync comes first, so that the refusals have an existing file they could damage.
  ASSERT_EQ(sync("ore", {custom_theme("kept", "Kept")}), result_of(nullptr));
  const std::string before = read_file(library_file());

  // The parentheses make 21 copies, one more than the 20 that the concurrent test stores. The
  // copies share an id, yet the answer is about their number.
  json::array many(21, custom_theme("x", "X"));
  json::value invalid = custom_theme("bad", "B");
  invalid.as_object()["radius"] = 25;
  struct Case {
    json::value arguments;
    json::value answer;
  };
  // Each case breaks one rule: "bad", for example, is both selected and listed, so only its radius
  // can be refused.
  const Case cases[] = {
      {{{"selected", "ore"}, {"themes", many}}, error_of(accounts::themes::kTooManyThemes)},
      {{{"selected", "ore"}, {"themes", {custom_theme("ore", "O")}}},
       error_of("自定义主题不能覆盖内置主题")},
      {{{"selected", "bad"}, {"themes", {invalid}}}, error_of(accounts::themes::kRadiusInvalid)},
      {{{"selected", "gone"}, {"themes", json::array{}}},
       error_of(accounts::themes::kSelectedMissing)},
      {{{"selected", 1}, {"themes", json::array{}}},
       error_of("Invalid or missing argument: selected")},
      {{{"selected", "ore"}}, error_of("Invalid or missing argument: themes")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session.ask("theme_sync_library", c.arguments), c.answer) << c.arguments;
    // Compared after every case with the same text, so the cases do not depend on their order.
    EXPECT_EQ(read_file(library_file()), before);
  }

  // Readable JSON without a selected member is an error; the default library stands in only for an
  // absent file.
  write_file(library_file(), "{\"themes\": []}");
  EXPECT_EQ(session.ask("theme_library"), error_of(accounts::themes::kLibraryMalformed));
}

TEST_F(ThemeCommands, ConcurrentSyncsLeaveOneWholeLibrary) {
  session.start();
  std::vector<int> ids;
  // Each round sends a library of 20 themes with ids such as "t3-0" to "t3-19", and a read right
  // after it, without waiting for answers.
  for (int i = 0; i < 12; ++i) {
    json::array themes;
    for (int j = 0; j < 20; ++j)
      themes.push_back(custom_theme("t" + std::to_string(i) + "-" + std::to_string(j), "T"));
    ids.push_back(session.send("theme_sync_library",
                               {{"selected", "t" + std::to_string(i) + "-0"}, {"themes", themes}}));
    // Reads between the writes would meet a half-written file if the core did not replace it as a
    // whole.
    ids.push_back(session.send("theme_library", json::object()));
  }
  for (int id : ids) {
    json::value answer = session.response(id);
    EXPECT_FALSE(at(answer, "error").is_string()) << answer;
  }
  json::value library = at(session.ask("theme_library"), "result");
  const std::string selected = test_support::text(at(library, "selected"));
  // Which sync ends up last is left open; the count only shows that its list is complete.
  ASSERT_EQ(at(library, "themes").as_array().size(), 20u);
  // Every theme of the file came from the one sync that chose it.
  const std::string run = selected.substr(0, selected.find('-'));
  for (const auto& theme : at(library, "themes").as_array())
    EXPECT_TRUE(test_support::text(at(theme, "id")).starts_with(run + "-")) << theme;
}

TEST_F(ThemeCommands, PicturesAreImportedAndGivenBack) {
  session.start();
  const std::string jpeg = make_jpeg({.width = 64, .height = 48, .progressive = true});
  const std::string url = jpeg_data_url(jpeg);
  // The id is worked out from the picture's bytes, so the test knows it before the core answers.
  const std::string id = accounts::themes::theme_backgrounds::picture_id(jpeg);

  EXPECT_EQ(session.ask("theme_background_import", {{"image", url}}),
            error_of("Invalid or missing argument: keep_assets"));
  EXPECT_EQ(session.ask("theme_background_import", {{"image", url}, {"keep_assets", {1}}}),
            error_of("Invalid or missing argument: keep_assets"));
  // Both refusals came before anything was written: not even the folder exists.
  EXPECT_FALSE(fs::exists(pictures()));
  EXPECT_EQ(
      session.ask("theme_background_import", {{"image", url}, {"keep_assets", json::array{}}}),
      result_of(json::string(id)));
  // The other spelling of the argument is accepted as well, and importing the same picture again
  // gives the same id.
  EXPECT_EQ(session.ask("theme_background_import", {{"image", url}, {"keepAssets", {id}}}),
            result_of(json::string(id)));
  // The bytes are stored unchanged, which is also why the data URL comes back exactly as sent.
  EXPECT_EQ(read_file(pictures() / (id + ".jpg")), jpeg);
  EXPECT_EQ(session.ask("theme_background_image", {{"id", id}}), result_of(json::string(url)));

  EXPECT_EQ(session.ask("theme_background_import",
                        {{"image", "data:image/png;base64,AAAA"}, {"keep_assets", json::array{}}}),
            error_of(accounts::themes::theme_backgrounds::kNotJpeg));
  EXPECT_EQ(session.ask("theme_background_image", {{"id", "x"}}),
            error_of(accounts::themes::theme_backgrounds::kIdInvalid));
  // A planted link never hands another file to the page.
  const std::string linked = "bg-" + std::string(64, 'a');
  write_file(session.home() / "private.txt", "not a picture");
  fs::create_symlink(session.home() / "private.txt", pictures() / (linked + ".jpg"));
  EXPECT_EQ(session.ask("theme_background_image", {{"id", linked}}),
            error_of(accounts::themes::theme_backgrounds::kCacheInvalid));
  expect_only_responses();
}

TEST_F(ThemeCommands, ImportsAtOnceEachStoreTheirWholePicture) {
  session.start();
  std::vector<std::string> pictures_made;
  std::vector<int> ids;
  for (unsigned i = 0; i < 6; ++i) {
    // The seed varies from picture to picture, so that a mix-up between imports would show in the
    // ids and files.
    pictures_made.push_back(make_jpeg({.width = 200, .height = 150, .seed = i}));
    // All six are sent before the first answer is read, so the imports can overlap.
    ids.push_back(session.send(
        "theme_background_import",
        {{"image", jpeg_data_url(pictures_made.back())}, {"keep_assets", json::array{}}}));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string id = accounts::themes::theme_backgrounds::picture_id(pictures_made[i]);
    EXPECT_EQ(test_support::outcome(session.response(ids[i])), result_of(json::string(id)));
    EXPECT_EQ(read_file(pictures() / (id + ".jpg")), pictures_made[i]);
  }
}

}  // namespace

}  // namespace rpc
