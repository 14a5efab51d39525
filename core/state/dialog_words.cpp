/*
 * Chooses the language of the native dialogs and hands out their words. page_language turns a
 * setting into one of three language tags, asking the system locale only when the setting names
 * none of them, and quit_words looks that tag up in a constant table. Both return data with static
 * storage, so callers may keep the results.
 */
#include "core/state/dialog_words.h"

#include <array>
#include <string>

#include "core/state/quit_question.h"
#include "platform/system_locale.h"

namespace state {
namespace {

// These tags must match the keys in kQuitWords exactly. A tag added only here would be accepted by
// page_language, yet quit_words would answer with the Chinese row.
constexpr std::array<std::string_view, 3> kLanguages = {"zh-CN", "en", "ru"};

// Rows are filled by position, so their strings must follow the field order of QuitWords.
struct LanguageQuitWords {
  std::string_view language;
  QuitWords words;
};

// The English and Russian rows say what the pages' tables say for the same
// sentences.
const std::array<LanguageQuitWords, 3> kQuitWords = {{
    {"zh-CN", kChineseQuitWords},
    {"en",
     {"Quit Kestrove", "Games, tasks or unconfirmed plans are still there",
      "Quitting cancels the tasks and the multiplayer services; the games keep running.", "Cancel",
      "Quit", "“{}” is still running", "{} games are still running: {}",
      "Quitting Kestrove does not close the games: they keep running. Downloads, installs and "
      "multiplayer under way stop.",
      "Downloads, installs or multiplayer are still under way",
      "Quitting stops them; actions the assistant is waiting for you to confirm are cancelled too.",
      "an unnamed instance", "“", "”", ", ",
      "The launcher's state could not be saved before quitting", "OK"}},
    {"ru",
     {"Выход из Kestrove", "Ещё есть игры, задачи или неподтверждённые планы",
      "Выход отменит задачи и сетевые службы; игры продолжат работать.", "Отмена", "Выйти",
      "«{}» ещё запущена", "Ещё запущено игр: {} — {}",
      "Выход из Kestrove не закрывает игры: они продолжат работать. Идущие загрузки, установки "
      "и совместная игра остановятся.",
      "Ещё идут загрузки, установки или совместная игра",
      "Выход остановит их; действия, которые ассистент ждёт от вас подтвердить, тоже отменятся.",
      "безымянная сборка", "«", "»", ", ", "Не удалось сохранить состояние лаунчера перед выходом",
      "Понятно"}},
}};

}  // namespace

std::string_view page_language(std::string_view setting) {
  for (std::string_view language : kLanguages)
    if (setting == language) return language;
  const std::string locale = platform::system_locale();
  // Only the prefix counts: "en_GB.UTF-8" gives "en" and "zh_TW.UTF-8" gives "zh-CN", while
  // "de_DE.UTF-8" matches nothing and ends at the last return.
  if (locale.starts_with("zh")) return "zh-CN";
  if (locale.starts_with("en")) return "en";
  if (locale.starts_with("ru")) return "ru";
  return "zh-CN";
}

const QuitWords& quit_words(std::string_view language) {
  for (const LanguageQuitWords& entry : kQuitWords)
    if (entry.language == language) return entry.words;
  // The fallback relies on the Chinese row staying first in the table.
  return kQuitWords[0].words;
}

}  // namespace state
