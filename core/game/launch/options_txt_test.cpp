/*
 * Tests the options.txt rewrite from its text functions up to prepare_with_locale. The first two
 * tests feed plain strings to language_code, code_for_version and apply_changes; the others run
 * the whole path on files in temporary folders. Locale and jar id are passed in, so the results do
 * not depend on the machine's settings or on version files. The last test checks that a failed
 * launch step leaves the player's file as it was.
 */
#include "core/game/launch/options_txt.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/paths.h"
#include "tests/support/temp_dir.h"

namespace game::launch {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// The lambda holds its own copy of the id, so the returned function stays valid after the argument
// is gone.
game::launch::CoreJarId jar_id(std::string id) {
  return [id] { return Result<std::string>(id); };
}

state::Instance instance_in(const fs::path& game_dir) {
  state::Instance instance;
  instance.id = "i";
  instance.game_dir = game_dir.string();
  return instance;
}

// nullopt means the instance made no choice, and the launcher-wide flag then decides.
Options with(std::optional<bool> auto_language, std::string window_mode) {
  Options options;
  options.auto_language = auto_language;
  options.window_mode = std::move(window_mode);
  return options;
}

}  // namespace

// The table covers each way through language_code: Chinese variants, kept regions, regions reduced
// to their language, and the en_us fallback for "C", empty text and the three-letter "jpn". In
// "en_US@rg=gbzzzz" the part after '@' must not influence the result.
TEST(OptionsTxt, LocalesMapToGameLanguages) {
  struct Case {
    std::string locale, code;
  } cases[] = {
      {"zh-Hans_CN", "zh_cn"},  {"zh_HK", "zh_tw"}, {"zh-Hant_TW", "zh_tw"},
      {"en_GB", "en_gb"},       {"en_IN", "en_us"}, {"de_AT", "de_de"},
      {"fr_CA", "fr_ca"},       {"pt_BR", "pt_br"}, {"pt_AO", "pt_pt"},
      {"nb_NO", "nb_no"},       {"no", "nb_no"},    {"en_US@rg=gbzzzz", "en_us"},
      {"de_DE.UTF-8", "de_de"}, {"C", "en_us"},     {"", "en_us"},
      {"jpn", "en_us"},         {"ja_JP", "ja_jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(game::launch::language_code(c.locale), c.code) << c.locale;

  EXPECT_EQ(game::launch::code_for_version("en_us", "1.7.10"), "en_US");
  // 1.10.2 and 1.11 sit on either side of the spelling change. They also show that the minor part
  // is compared as a number; as text, "10" would sort before "8".
  EXPECT_EQ(game::launch::code_for_version("zh_cn", "1.10.2"), "zh_CN");
  EXPECT_EQ(game::launch::code_for_version("zh_cn", "1.8"), "zh_CN");
  EXPECT_EQ(game::launch::code_for_version("zh_cn", "1.11"), "zh_cn");
  EXPECT_EQ(game::launch::code_for_version("zh_cn", "1.20.1"), "zh_cn");
  EXPECT_EQ(game::launch::code_for_version("zh_cn", "23w31a"), "zh_cn");
}

TEST(OptionsTxt, ReplacesOnlyTheChangedKeys) {
  EXPECT_EQ(game::launch::apply_changes("", {{"fullscreen", "true"}}), "fullscreen:true\n");
  // The input mixes "\r\n" endings with an unterminated last line, and "language" begins with the
  // changed key "lang". All kept lines come out with "\n", and the new ones follow in the order
  // given.
  EXPECT_EQ(game::launch::apply_changes(
                "version:3465\r\nlang:en_us\r\nlanguage:x\r\nfullscreen:true\r\nmaxFps:60",
                {{"lang", "zh_cn"}, {"fullscreen", "false"}}),
            "version:3465\nlanguage:x\nmaxFps:60\nlang:zh_cn\nfullscreen:false\n");
  // Keys are case-sensitive, and a bare "lang" without a colon is not an entry for the key, so
  // both lines stay.
  EXPECT_EQ(game::launch::apply_changes("Lang:x\nlang\n", {{"lang", "de_de"}}),
            "Lang:x\nlang\nlang:de_de\n");
}

TEST(OptionsTxt, PrepareWritesOnlyWhenSomethingChanges) {
  TempDir game;
  const fs::path file = game / "options.txt";
  int lookups = 0;
  game::launch::CoreJarId counting = [&] {
    ++lookups;
    return Result<std::string>("1.20.1");
  };

  // The instance's false overrides the launcher-wide true, and "default" asks for no fullscreen
  // line, which leaves no change. The counter proves that the jar id was not looked up either.
  ASSERT_TRUE(game::launch::prepare_with_locale(instance_in(game.path()), with(false, "default"),
                                                true, counting, "de_DE"));
  EXPECT_FALSE(fs::exists(file)) << "nothing to change, nothing written";
  EXPECT_EQ(lookups, 0);

  // With nullopt the launcher-wide false applies, so only the window mode produces a line.
  ASSERT_TRUE(game::launch::prepare_with_locale(
      instance_in(game.path()), with(std::nullopt, "fullscreen"), false, counting, "de_DE"));
  EXPECT_EQ(read_file(file), "fullscreen:true\n");

  // Builds on the file from the previous step: its "fullscreen:true" is replaced, not joined by a
  // second line. "maximized" counts as not fullscreen, and 1.7.10 asks for the upper-case region.
  ASSERT_TRUE(game::launch::prepare_with_locale(
      instance_in(game.path()), with(std::nullopt, "maximized"), true, jar_id("1.7.10"), "zh_CN"));
  EXPECT_EQ(read_file(file), "lang:zh_CN\nfullscreen:false\n");

  // The lookup's own error text has to reach the caller unchanged.
  auto broken_lookup = [] { return Result<std::string>(fail("版本文件缺失")); };
  EXPECT_EQ(game::launch::prepare_with_locale(instance_in(game.path()), with(true, "default"),
                                              false, broken_lookup, "en_US")
                .error(),
            "版本文件缺失");
}

TEST(OptionsTxt, AnOptionsFileThatCannotBeReadIsNeverRewritten) {
  TempDir game;
  // A folder where the file should be: it exists, but reading fails.
  fs::create_directories(game / "options.txt");
  auto result = game::launch::prepare_with_locale(
      instance_in(game.path()), with(true, "fullscreen"), true, jar_id("1.20.1"), "en_US");
  ASSERT_FALSE(result);
  // Error 21 is EISDIR. stat succeeds on a folder, so the failure comes from reading it and not
  // from the check for a missing file.
  EXPECT_NE(result.error().find("(os error 21)"), std::string::npos) << result.error();
  EXPECT_TRUE(fs::is_directory(game / "options.txt"));

  // Not UTF-8: the player's file stays as it is.
  TempDir other;
  // The byte 0xff cannot occur in UTF-8. Had the text been accepted, the lang line would have
  // moved to the end, which the comparison below would show.
  write_file(other / "options.txt", "lang:en_us\nkey_key.jump:\xff\n");
  result = game::launch::prepare_with_locale(instance_in(other.path()), with(true, "default"), true,
                                             jar_id("1.20.1"), "en_US");
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(other / "options.txt"), "lang:en_us\nkey_key.jump:\xff\n");

  // A symbolic link in place of the file is refused by the safe-path rule.
  TempDir linked;
  write_file(linked / "elsewhere.txt", "x:1\n");
  fs::create_symlink(linked / "elsewhere.txt", linked / "options.txt");
  // The refusal must come before the write, so the link's target keeps its content.
  result = game::launch::prepare_with_locale(instance_in(linked.path()), with(true, "default"),
                                             true, jar_id("1.20.1"), "en_US");
  EXPECT_EQ(result.error(), base::kNoSymlinks);
  EXPECT_EQ(read_file(linked / "elsewhere.txt"), "x:1\n");
}

}  // namespace game::launch
