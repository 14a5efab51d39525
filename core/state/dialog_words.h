#pragma once
// The words of the windows' own dialogs (the quit question first), in the
// language the pages show: a native dialog reads in the page's language.

#include <string_view>

namespace state {

// The language the pages show for the language setting: "zh-CN", "en" or
// "ru" as named; otherwise ("auto") the system's locale as the web view
// reads it (none or the C locale as English), else 简体中文, as the pages
// resolve it.
std::string_view page_language(std::string_view setting);

// The question a window asks before it quits a core that is not idle.
struct QuitWords {
  std::string_view title;
  std::string_view text;
  std::string_view detail;
  std::string_view stay;
  std::string_view quit;  // the second answer, which quits
};

// The quit question in `language` (a page language); 简体中文 for any other.
const QuitWords& quit_words(std::string_view language);

}  // namespace state
