#pragma once
// The question a window asks before it quits a core that is not idle (games,
// tasks, plans or sessions still there), as both windows ask it; the second
// answer quits. The desktop window names the games that run, as the player
// named their instances.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sentences.h"

namespace state {

inline constexpr std::string_view kQuitQuestionTitle = "退出 Kestrove";
inline constexpr std::string_view kQuitQuestionText = "仍有游戏、任务或未确认的计划";
inline constexpr std::string_view kQuitQuestionDetail =
    "退出会取消任务和联机服务，游戏进程保持运行。";
inline constexpr std::string_view kQuitQuestionStay = "取消";
inline constexpr std::string_view kQuitQuestionQuit = "退出";

// With games running: which ones, and that quitting leaves them running.
inline constexpr std::string_view kQuitGameRunning = "「{}」还在运行";
inline constexpr std::string_view kQuitGamesRunning = "{} 个游戏还在运行：{}";
inline constexpr std::string_view kQuitGameDetail =
    "退出 Kestrove 不会关闭游戏，游戏会继续运行；正在进行的下载、安装和联机会停止。";
// With no game, only the launcher's own work (downloads, installs, a
// multiplayer session, an assistant plan waiting for the player).
inline constexpr std::string_view kQuitWorkUnderWay = "还有下载、安装或联机正在进行";
inline constexpr std::string_view kQuitWorkDetail = "退出会停止它们；助手等你确认的操作也会取消。";
// A save of the state that failed on the way out, and the button that
// acknowledges a message.
inline constexpr std::string_view kQuitSaveFailed = "退出前没能保存启动器的状态";
inline constexpr std::string_view kGotIt = "知道了";

struct QuitQuestion {
  std::string message;
  std::string detail;
};

// The quit question's words in one language.
struct QuitWords {
  std::string_view title;
  std::string_view text;  // neither window knows what is under way
  std::string_view detail;
  std::string_view stay;
  std::string_view quit;           // the second answer, which quits
  std::string_view game_running;   // one game, by its instance's name
  std::string_view games_running;  // how many, and their names
  std::string_view game_detail;
  std::string_view work_under_way;  // no game
  std::string_view work_detail;
  std::string_view unnamed;  // an instance whose name is unknown
  std::string_view open_quote, close_quote, separator;
  std::string_view save_failed;  // the state could not be saved on the way out
  std::string_view got_it;       // the one button of a message
};

inline constexpr QuitWords kChineseQuitWords{kQuitQuestionTitle,
                                             kQuitQuestionText,
                                             kQuitQuestionDetail,
                                             kQuitQuestionStay,
                                             kQuitQuestionQuit,
                                             kQuitGameRunning,
                                             kQuitGamesRunning,
                                             kQuitGameDetail,
                                             kQuitWorkUnderWay,
                                             kQuitWorkDetail,
                                             "未命名的实例",
                                             "「",
                                             "」",
                                             "、",
                                             kQuitSaveFailed,
                                             kGotIt};

// The question for the games running by their instances' names (an
// instance whose name is unknown counts, unnamed).
inline QuitQuestion quit_question(const std::vector<std::string>& games,
                                  const QuitWords& words = kChineseQuitWords) {
  if (games.empty()) return {std::string(words.work_under_way), std::string(words.work_detail)};
  auto quoted = [&](const std::string& name) {
    return std::string(words.open_quote) + name + std::string(words.close_quote);
  };
  if (games.size() == 1 && !games.front().empty())
    return {base::fill(words.game_running, {games.front()}), std::string(words.game_detail)};
  std::string names;
  for (const std::string& name : games) {
    if (name.empty()) continue;
    if (!names.empty()) names += words.separator;
    names += quoted(name);
  }
  if (names.empty()) names = std::string(words.unnamed);
  return {base::fill(words.games_running, {std::to_string(games.size()), names}),
          std::string(words.game_detail)};
}

}  // namespace state
