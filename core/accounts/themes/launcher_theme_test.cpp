// The theme rules as the core applies them: the built-in list, the checks in
// their order, the normalised form and the library file.

#include "core/accounts/themes/launcher_theme.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace accounts::themes {

namespace {

namespace fs = std::filesystem;
using test_support::parse_json;
using test_support::write_file;

constexpr std::string_view kImage =
    "bg-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Passes narrowly on purpose of the contrast cases: muted #767676 on sidebar #fefefe is about
// 4.50:1, and one step darker, #fdfdfd, falls to 4.47:1. The upper-case surface lets the
// normalised form show that letter case is kept.
json::value sample_theme(std::string_view id = "sunset") {
  return parse_json(R"({"schemaVersion": 1, "id": ")" + std::string(id) + R"(",
    "name": "Sunset", "author": "", "radius": 16,
    "colors": {"background": "#ffffff", "surface": "#FFFFFF", "sidebar": "#fefefe",
               "text": "#000000", "muted": "#767676", "accent": "#3459d6",
               "onAccent": "#ffffff", "border": "#d6dee9"}})");
}

// Takes the theme by value, so the caller's base stays unchanged and calls can be nested to build
// a theme with two faults. An existing key is replaced, a new one added.
json::value with(json::value theme, std::string_view key, json::value value) {
  theme.as_object()[key] = std::move(value);
  return theme;
}

// Reaches into "colors" in place, so the theme passed in must still hold that member as an object.
json::value with_colour(json::value theme, std::string_view key, std::string_view colour) {
  theme.as_object()["colors"].as_object()[key] = colour;
  return theme;
}

json::value without(json::value theme, std::string_view key) {
  theme.as_object().erase(key);
  return theme;
}

// The count is of pieces, not bytes: 41 times "名" is 41 characters in 123 bytes, which is how the
// character limits are told apart from byte limits.
json::value repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return json::string(out);
}

TEST(LauncherTheme, BuiltinsAreTheFourThemesAsWrittenAndPassTheRules) {
  const json::array builtin = accounts::themes::builtins();
  // Has to hold before the loop, which indexes four entries by position; the loop then fixes the
  // order of the list as well as its content.
  ASSERT_EQ(builtin.size(), 4u);
  const char* ids[] = {"ore", "deep", "moss", "amethyst"};
  const int radii[] = {16, 16, 12, 20};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(builtin[i].at("id"), ids[i]);
    EXPECT_EQ(builtin[i].at("author"), "Vantlock");
    // The built-in text writes radii as integers, and the checks below see the same radius become
    // a double once normalised. A change that normalised the built-ins early would fail here.
    EXPECT_TRUE(builtin[i].at("radius").is_int64());
    auto normal = accounts::themes::validate(builtin[i]);
    ASSERT_TRUE(normal) << normal.error();
    EXPECT_EQ(normal->at("radius"), json::value(double(radii[i])));
    EXPECT_TRUE(normal->at("radius").is_double());
    // Equality with the source also shows that the built-ins carry no colour key outside the
    // listed ones, since validate would have dropped it.
    EXPECT_EQ(normal->at("colors"), builtin[i].at("colors"));
  }
}

// Each case starts from the passing sample and changes as little as it can, so the sentence
// returned can be traced to that change. Cases with two faults fix the order of the checks: the
// name is judged before the colours, and contrast before the backgrounds.
TEST(LauncherTheme, EachRuleAnswersItsSentenceInCheckingOrder) {
  const json::value base = sample_theme();
  struct Case {
    const char* what;
    json::value theme;
    std::string_view sentence;
  };
  // Several values sit one step past a limit: an id of 41 bytes, a name of 41 characters, an
  // author of 61, a radius of 24.0001. "0ffffff" has the right seven characters, so only the
  // missing # can fail it. Version 1.0 is refused because the core rules want an integer, and a
  // null backgrounds counts as present and wrong, not as absent.
  const Case cases[] = {
      {"not an object", json::array{}, accounts::themes::kIdOrVersionInvalid},
      {"version 1.0", with(base, "schemaVersion", 1.0), accounts::themes::kIdOrVersionInvalid},
      {"version 2", with(base, "schemaVersion", 2), accounts::themes::kIdOrVersionInvalid},
      {"upper-case id", with(base, "id", "Sunset"), accounts::themes::kIdOrVersionInvalid},
      {"id of 41 bytes", with(base, "id", repeated("a", 41)),
       accounts::themes::kIdOrVersionInvalid},
      {"empty id", with(base, "id", ""), accounts::themes::kIdOrVersionInvalid},
      {"name not text", with(base, "name", 5), "主题名称或作者无效"},
      {"author missing", without(base, "author"), "主题名称或作者无效"},
      {"author not text beats a control in the name", with(with(base, "name", "a\tb"), "author", 1),
       "主题名称或作者无效"},
      {"name of spaces", with(base, "name", " \u3000 "), "主题名称或作者过长或包含控制字符"},
      {"name of 41 characters", with(base, "name", repeated("名", 41)),
       "主题名称或作者过长或包含控制字符"},
      {"author of 61 characters", with(base, "author", repeated("a", 61)),
       "主题名称或作者过长或包含控制字符"},
      {"author with a tab", with(base, "author", "a\tb"), "主题名称或作者过长或包含控制字符"},
      {"name with U+0085", with(base, "name", "a\u0085"), "主题名称或作者过长或包含控制字符"},
      {"radius 24.0001", with(base, "radius", 24.0001), accounts::themes::kRadiusInvalid},
      {"radius -1", with(base, "radius", -1), accounts::themes::kRadiusInvalid},
      {"radius as text", with(base, "radius", "16"), accounts::themes::kRadiusInvalid},
      {"colors a list", with(base, "colors", json::array{}), "主题颜色缺失"},
      {"surface missing", with(base, "colors", json::object{{"background", "#ffffff"}}),
       "主题颜色缺失"},
      {"three-digit colour", with_colour(base, "surface", "#fff"),
       accounts::themes::kColourMalformed},
      {"colour without #", with_colour(base, "border", "0ffffff"),
       accounts::themes::kColourMalformed},
      {"name and colour both bad", with_colour(with(base, "name", ""), "text", "#12"),
       "主题名称或作者过长或包含控制字符"},
      {"muted 4.47:1 on the sidebar", with_colour(base, "sidebar", "#fdfdfd"),
       accounts::themes::kTextContrastLow},
      {"text on surface", with_colour(base, "text", "#eeeeee"), accounts::themes::kTextContrastLow},
      {"button text", with_colour(base, "onAccent", "#3459d6"),
       accounts::themes::kButtonContrastLow},
      {"contrast before backgrounds",
       with(with_colour(base, "onAccent", "#3459d6"), "backgrounds", 1),
       accounts::themes::kButtonContrastLow},
      {"backgrounds null", with(base, "backgrounds", nullptr), "页面背景配置无效"},
  };
  for (const Case& c : cases) {
    auto result = accounts::themes::validate(c.theme);
    // Stops the test on a theme that passes, because the next line reads the error, which only a
    // failed result holds.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.sentence) << c.what;
  }
  // The other side of the same limits: radius 0 and 24 are both allowed, a fraction is fine, and
  // 40 and 60 multi-byte characters fit although their byte counts are three times as high.
  for (const json::value& passing :
       {with(base, "radius", 0), with(base, "radius", 24), with(base, "radius", 3.5),
        with(base, "name", repeated("名", 40)), with(base, "author", repeated("作", 60))})
    EXPECT_TRUE(accounts::themes::validate(passing)) << passing;
}

TEST(LauncherTheme, TheNormalisedFormKeepsOnlyTheListedKeysInByteOrder) {
  // Unknown keys are planted at three depths, in the theme, in its colours and inside one
  // background, so each level has to drop its own.
  json::value theme = with(sample_theme(), "extra", "dropped");
  theme.as_object()["colors"].as_object()["glow"] = "#123456";
  theme.as_object()["backgrounds"] = parse_json(R"({"mods": {"image": ")" + std::string(kImage) +
                                                R"(", "overlay": 0.8, "blur": 16, "x": 1}})");
  auto normal = accounts::themes::validate(theme);
  ASSERT_TRUE(normal) << normal.error();
  // Compares printed text instead of values, so the order of the keys and the spelling of 16.0
  // against the integer 1 are checked too.
  EXPECT_EQ(json::pretty(*normal, 2, false), R"({
  "author": "",
  "backgrounds": {
    "mods": {
      "blur": 16.0,
      "image": ")" + std::string(kImage) + R"(",
      "overlay": 0.8
    }
  },
  "colors": {
    "accent": "#3459d6",
    "background": "#ffffff",
    "border": "#d6dee9",
    "muted": "#767676",
    "onAccent": "#ffffff",
    "sidebar": "#fefefe",
    "surface": "#FFFFFF",
    "text": "#000000"
  },
  "id": "sunset",
  "name": "Sunset",
  "radius": 16.0,
  "schemaVersion": 1
})");
  // An empty backgrounds object stays; no key gives no member.
  EXPECT_EQ(accounts::themes::validate(with(sample_theme(), "backgrounds", json::object{}))
                ->at("backgrounds"),
            json::object{});
  // Absent and empty must stay distinct: a theme written without backgrounds does not gain an
  // empty object.
  EXPECT_FALSE(accounts::themes::validate(sample_theme())->as_object().contains("backgrounds"));
}

TEST(LauncherTheme, ContrastIsTheRatioOfRelativeLuminances) {
  EXPECT_DOUBLE_EQ(accounts::themes::luminance("#ffffff"), 1.0);
  EXPECT_DOUBLE_EQ(accounts::themes::luminance("#000000"), 0.0);
  EXPECT_DOUBLE_EQ(accounts::themes::contrast("#000000", "#FFFFFF"), 21.0);
  // Exact equality is fair here, since both calls divide the same larger sum by the same smaller
  // one.
  EXPECT_DOUBLE_EQ(accounts::themes::contrast("#767676", "#fdfdfd"),
                   accounts::themes::contrast("#fdfdfd", "#767676"));
  // #767676 has a luminance of about 0.1812, so white gives 1.05 / 0.2312, just over the 4.5 that
  // validate asks for.
  EXPECT_NEAR(accounts::themes::contrast("#767676", "#ffffff"), 4.5422, 1e-4);
  // Channels below the knee are linear: 10/255/12.92 * 0.7152.
  EXPECT_NEAR(accounts::themes::luminance("#000a00"), 10 / 255.0 / 12.92 * 0.7152, 1e-12);
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and no
// stored library. Within a test, store replaces the text that the next read sees.
class LibraryFile : public ::testing::Test {
 protected:
  Result<accounts::themes::LibraryDocument> read() {
    return accounts::themes::read_library(dir.path(), accounts::themes::core_rules());
  }
  void store(std::string_view text) {
    write_file(accounts::themes::library_path(dir.path()), text);
  }
  test_support::TempDir dir;
};

TEST_F(LibraryFile, MissingOrNotARegularFileReadsAsTheDefault) {
  auto missing = read();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(accounts::themes::library_value(*missing),
            parse_json(R"({"selected": "ore", "themes": []})"));
  // Makes a directory at the very path of library.json, so the path exists but is not a regular
  // file. The core rules answer the default for it and do not try to read it.
  fs::create_directories(accounts::themes::library_path(dir.path()));
  EXPECT_EQ(read()->selected, "ore");
}

// The two texts differ in layout, in which "<" is escaped, in 16.0 against 16 and in unknown keys,
// yet must give equal documents. The selection "a<b" names no stored theme, which reading accepts:
// it asks only for text, and the lookup belongs to replacement_library.
TEST_F(LibraryFile, EitherWrittenFormReadsToTheSameThemes) {
  const std::string image(kImage);
  const std::string pretty = R"({
  "selected": "a\u003cb",
  "themes": [
    {
      "author": "x<y",
      "backgrounds": {},
      "colors": {"accent": "#3459d6", "background": "#ffffff", "border": "#d6dee9",
                 "muted": "#767676", "onAccent": "#ffffff", "sidebar": "#fefefe",
                 "surface": "#ffffff", "text": "#000000"},
      "id": "a", "name": "A", "radius": 16.0, "schemaVersion": 1, "unknown": true
    }
  ],
  "extra": 1
})";
  const std::string compact =
      R"({"selected":"a<b","themes":[{"author":"x\u003cy","backgrounds":{},"colors":{"accent":"#3459d6","background":"#ffffff","border":"#d6dee9","muted":"#767676","onAccent":"#ffffff","sidebar":"#fefefe","surface":"#ffffff","text":"#000000"},"id":"a","name":"A","radius":16,"schemaVersion":1}]})";
  store(pretty);
  auto first = read();
  ASSERT_TRUE(first) << first.error();
  store(compact);
  auto second = read();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(accounts::themes::library_value(*first), accounts::themes::library_value(*second));
  EXPECT_EQ(first->selected, "a<b");
  EXPECT_EQ(first->themes.at(0).at("radius"), json::value(16.0));
  EXPECT_EQ(first->themes.at(0).at("author"), "x<y");
}

TEST_F(LibraryFile, BadFilesAnswerTheirSentence) {
  // Placed before a bare 7 in the last case: one valid theme does not save the file, and the entry
  // that is not an object fails the read where the lax rules would skip it.
  const std::string theme = json::compact(sample_theme());
  struct Case {
    const char* what;
    std::string text;
    std::string_view sentence;
  };
  // A valid library of 30 bytes, padded with trailing spaces that JSON permits, so that size alone
  // decides. With 131043 spaces it is one byte over the cap and refused; with 131042, further
  // down, it fits exactly and reads.
  const std::string large = R"({"selected":"ore","themes":[]})";
  const Case cases[] = {
      {"131073 bytes",
       large + std::string(accounts::themes::kMaxLibraryBytes + 1 - large.size(), ' '),
       accounts::themes::kLibraryTooLarge},
      {"no selected", R"({"themes": []})", accounts::themes::kLibraryMalformed},
      {"selected not text", R"({"selected": 1, "themes": []})",
       accounts::themes::kLibraryMalformed},
      {"themes not a list", R"({"selected": "ore", "themes": {}})",
       accounts::themes::kLibraryMalformed},
      {"trailing data", R"({"selected": "ore", "themes": []} x)",
       accounts::themes::kLibraryMalformed},
      {"not JSON", "selected: ore", accounts::themes::kLibraryMalformed},
      {"a list", "[]", accounts::themes::kLibraryMalformed},
      {"an invalid theme", R"({"selected": "ore", "themes": [)" + theme + R"(, 7]})",
       accounts::themes::kIdOrVersionInvalid},
  };
  for (const Case& c : cases) {
    store(c.text);
    auto result = read();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.sentence) << c.what;
  }
  const std::string exact =
      large + std::string(accounts::themes::kMaxLibraryBytes - large.size(), ' ');
  store(exact);
  EXPECT_TRUE(read());
}

TEST(LauncherTheme, AReplacementLibraryIsCheckedWholeBeforeItsIds) {
  const auto& rules = accounts::themes::core_rules();
  // All 21 share one id, but the count is tested before any theme is looked at, so the limit is
  // what gets reported.
  std::vector<json::value> themes(21, sample_theme());
  EXPECT_EQ(accounts::themes::replacement_library("ore", themes, rules).error(),
            accounts::themes::kTooManyThemes);

  // The theme itself is valid and its id is the selection; it fails purely because a built-in
  // already has that id.
  std::vector<json::value> overriding{sample_theme("ore")};
  EXPECT_EQ(accounts::themes::replacement_library("ore", overriding, rules).error(),
            "自定义主题不能覆盖内置主题");
  // Every theme validates before any id is compared.
  std::vector<json::value> then_invalid{sample_theme("moss"), with(sample_theme(), "radius", 30)};
  EXPECT_EQ(accounts::themes::replacement_library("moss", then_invalid, rules).error(),
            accounts::themes::kRadiusInvalid);

  // The core rules let two custom themes share an id, and both are kept in the list. Selecting
  // "other" then fails, as neither the list nor the built-ins have it.
  std::vector<json::value> twice{sample_theme("mine"), sample_theme("mine")};
  auto duplicate = accounts::themes::replacement_library("mine", twice, rules);
  ASSERT_TRUE(duplicate) << duplicate.error();
  EXPECT_EQ(duplicate->themes.size(), 2u);
  EXPECT_EQ(accounts::themes::replacement_library("other", twice, rules).error(),
            accounts::themes::kSelectedMissing);
  // No custom themes are needed to select a built-in one, but an empty selection matches no id and
  // is refused.
  EXPECT_TRUE(accounts::themes::replacement_library("deep", {}, rules));
  EXPECT_EQ(accounts::themes::replacement_library("", {}, rules).error(),
            accounts::themes::kSelectedMissing);
}

}  // namespace

}  // namespace accounts::themes
