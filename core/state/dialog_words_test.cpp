/*
 * Checks which language is chosen for pairs of setting and locale, and that the quit words follow
 * it. The locale comes from environment variables, so each case sets them through a scoped Locale
 * object that puts the old values back.
 */
#include "core/state/dialog_words.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace state {
namespace {

// Sets the locale variables for the test's length, as the process had them after.
class Locale {
 public:
  explicit Locale(const char* all) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      // nullopt marks a variable that was unset, as opposed to set but empty, so the destructor
      // can unset it again.
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
      ::unsetenv(name);
    }
    if (all) ::setenv("LC_ALL", all, 1);
  }
  ~Locale() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DialogWords, FollowTheLanguageThePagesShow) {
  struct Case {
    std::string_view setting;
    const char* locale;
    std::string_view language;
  };
  const Case cases[] = {
      {"en", "zh_CN.UTF-8", "en"},       {"ru", "en_US.UTF-8", "ru"},
      {"zh-CN", "ru_RU.UTF-8", "zh-CN"}, {"auto", "ru_RU.UTF-8", "ru"},
      {"auto", "en_GB.UTF-8", "en"},     {"auto", "zh_TW.UTF-8", "zh-CN"},
      {"auto", "C.UTF-8", "zh-CN"},      {"auto", nullptr, "zh-CN"},
      {"auto", "de_DE.UTF-8", "zh-CN"},  {"", "ru_RU.UTF-8", "ru"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so its destructor restores the environment before the next one
    // starts.
    Locale locale(c.locale);
    EXPECT_EQ(page_language(c.setting), c.language)
        << c.setting << " with " << (c.locale ? c.locale : "no locale");
  }
  EXPECT_EQ(quit_words("en").quit, "Quit");
  EXPECT_EQ(quit_words("ru").stay, "Отмена");
  // No row exists for "de", which exercises the fallback.
  EXPECT_EQ(quit_words("de").title, quit_words("zh-CN").title);
}

}  // namespace
}  // namespace state
