#pragma once
// The words of the windows' own dialogs (the quit question first), in the
// language the pages show: a native dialog reads in the page's language.

#include <string_view>

#include "core/state/quit_question.h"

namespace state {

// The language the pages show for the language setting: "zh-CN", "en" or
// "ru" as named; otherwise ("auto") the system's locale as the web view
// reads it (none or the C locale as English), else 简体中文, as the pages
// resolve it.
std::string_view page_language(std::string_view setting);

// The quit question in `language` (a page language); 简体中文 for any other.
const QuitWords& quit_words(std::string_view language);

}  // namespace state
