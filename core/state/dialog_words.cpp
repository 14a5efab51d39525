#include "core/state/dialog_words.h"

#include <array>
#include <string>

#include "core/state/quit_question.h"
#include "platform/system_locale.h"

namespace state {
namespace {

constexpr std::array<std::string_view, 3> kLanguages = {"zh-CN", "en", "ru"};

struct LanguageQuitWords {
  std::string_view language;
  QuitWords words;
};

// The English and Russian rows say what the pages' tables say for the same
// sentences.
const std::array<LanguageQuitWords, 3> kQuitWords = {{
    {"zh-CN",
     {kQuitQuestionTitle, kQuitQuestionText, kQuitQuestionDetail, kQuitQuestionStay,
      kQuitQuestionQuit}},
    {"en",
     {"Quit Kestrove", "Games, tasks or unconfirmed plans are still there",
      "Quitting cancels the tasks and the multiplayer services; the games keep running.", "Cancel",
      "Quit"}},
    {"ru",
     {"Выход из Kestrove", "Ещё есть игры, задачи или неподтверждённые планы",
      "Выход отменит задачи и сетевые службы; игры продолжат работать.", "Отмена", "Выйти"}},
}};

}  // namespace

std::string_view page_language(std::string_view setting) {
  for (std::string_view language : kLanguages)
    if (setting == language) return language;
  const std::string locale = platform::system_locale();
  if (locale.starts_with("zh")) return "zh-CN";
  if (locale.starts_with("en")) return "en";
  if (locale.starts_with("ru")) return "ru";
  return "zh-CN";
}

const QuitWords& quit_words(std::string_view language) {
  for (const LanguageQuitWords& entry : kQuitWords)
    if (entry.language == language) return entry.words;
  return kQuitWords[0].words;
}

}  // namespace state
