#include "core/state/quit_question.h"

#include <gtest/gtest.h>

namespace state {
namespace {

// What the quit question says for the games that run, by their instances'
// names: none (only the launcher's own work), one, several, and one whose
// instance is no longer listed.
TEST(QuitQuestion, NamesTheGamesThatRunOrSaysWhatElseIsUnderWay) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "还有下载、安装或联机正在进行"},
      {{"FabricWalk"}, "「FabricWalk」还在运行"},
      {{"FabricWalk", "Vanilla"}, "2 个游戏还在运行：「FabricWalk」、「Vanilla」"},
      {{""}, "1 个游戏还在运行：未命名的实例"},
  };
  for (const auto& [games, message] : cases) {
    const QuitQuestion question = quit_question(games);
    EXPECT_EQ(question.message, message);
    // A running game is never said to be stopped by quitting.
    if (!games.empty()) EXPECT_NE(question.detail.find("不会关闭游戏"), std::string::npos);
  }
}

}  // namespace
}  // namespace state
