// How the pages turn a sentence of the core into the page's language
// (assets/core_sentences.js), run in a JavaScript engine over a small table.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

namespace json = boost::json;

const std::filesystem::path kModule =
    std::filesystem::path(KESTROVE_SOURCE_DIR) / "pages/assets/core_sentences.js";

// Each of `sentences` in `language`, through a translator over `table`.
json::array translated(const json::object& table, const json::array& sentences,
                       const std::string& language) {
  test_support::TempDir dir;
  const auto out = dir / "out.json";
  const std::string script =
      "const [module, table, sentences, language, out] = process.argv.slice(1);"
      "import(require('url').pathToFileURL(module)).then((m) => {"
      "  const translate = m.makeTranslator([JSON.parse(table)]);"
      "  const shown = JSON.parse(sentences).map((s) => translate(s, language));"
      "  require('fs').writeFileSync(out, JSON.stringify(shown));"
      "}, (e) => { console.error(String(e)); process.exit(1); });";
  auto node = platform::spawn({.program = "node",
                               .arguments = {"-e", script, kModule.string(), json::serialize(table),
                                             json::serialize(sentences), language, out.string()}});
  if (!node) return {};
  auto ended = platform::reap(node->pid);
  if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) return {};
  boost::system::error_code error;
  json::value value = json::parse(test_support::read_file(out), error);
  return error || !value.is_array() ? json::array() : value.as_array();
}

const json::object kTable = {
    {"当前离线。", json::array{"You are offline.", "Нет сети."}},
    {"下载失败：{}", json::array{"Download failed: {}", "Загрузка не удалась: {}"}},
    {"安装失败：{}", json::array{"Install failed: {}", "Установка не удалась: {}"}},
    {"安装 {} 失败：{}", json::array{"Installing {} failed: {}", "Не удалось установить {}: {}"}},
    {"{}：{} 不存在", json::array{"{2} does not exist ({1})", "{2} не существует ({1})"}},
    {"{}：{}", json::array{"{}: {}", "{}: {}"}},
    {"已删除 {} 个文件（共 {} MB）。*",
     json::array{"Deleted {} files ({} MB).*", "Удалено файлов: {} ({} МБ).*"}},
    {"游戏进程已启动", json::array{"The game has started", "Игра запущена"}},
    {"甲{}", json::array{"A{}", "А{}"}},
};

TEST(CoreSentences, ShowsTheCoreSentenceInThePageLanguage) {
  struct Case {
    std::string sentence;
    std::string en;
    std::string ru;
  };
  std::vector<Case> cases = {
      // A fixed sentence.
      {"当前离线。", "You are offline.", "Нет сети."},
      // A system's own words stay after the translated frame.
      {"下载失败：connection reset", "Download failed: connection reset",
       "Загрузка не удалась: connection reset"},
      // A value that is itself a sentence of the core is translated too.
      {"安装失败：下载失败：当前离线。", "Install failed: Download failed: You are offline.",
       "Установка не удалась: Загрузка не удалась: Нет сети."},
      // A value no table knows stays as it came.
      {"安装失败：磁盘已满", "Install failed: 磁盘已满", "Установка не удалась: 磁盘已满"},
      // The pattern that says most of the sentence wins over a looser one.
      {"安装 Fabric 失败：x", "Installing Fabric failed: x", "Не удалось установить Fabric: x"},
      // Numbered places take the values in another order.
      {"mods：a.jar 不存在", "a.jar does not exist (mods)", "a.jar не существует (mods)"},
      // Characters a pattern engine reads as its own are plain text in a key.
      {"已删除 3 个文件（共 12 MB）。*", "Deleted 3 files (12 MB).*",
       "Удалено файлов: 3 (12 МБ).*"},
      {"已删除 3 个文件（共 12 MB）。x", "已删除 3 个文件（共 12 MB）。x",
       "已删除 3 个文件（共 12 MB）。x"},
      // Lines the core joined are each looked up.
      {"已安装 Main\n游戏进程已启动", "已安装 Main\nThe game has started",
       "已安装 Main\nИгра запущена"},
      // Unknown sentences and texts already in the language stay as they are.
      {"完全未知的句子", "完全未知的句子", "完全未知的句子"},
      {"Cancel", "Cancel", "Cancel"},
      // A value nested without end is looked up only so deep.
      {"甲甲甲甲甲甲乙", "AAAA甲甲乙", "АААА甲甲乙"},
  };
  // A text too long for the patterns shows as it came, however many of a
  // pattern's separators it holds (trying them would hold the page for
  // minutes); its lines are still looked up.
  std::string long_text = "下载失败：";
  for (int i = 0; i < 8'000; ++i) long_text += "a：";
  cases.push_back({long_text, long_text, long_text});
  cases.push_back(
      {long_text + "\n当前离线。", long_text + "\nYou are offline.", long_text + "\nНет сети."});
  json::array sentences;
  for (const Case& c : cases) sentences.emplace_back(c.sentence);
  const json::array en = translated(kTable, sentences, "en");
  const json::array ru = translated(kTable, sentences, "ru");
  const json::array zh = translated(kTable, sentences, "zh-CN");
  ASSERT_EQ(en.size(), sentences.size());
  ASSERT_EQ(ru.size(), sentences.size());
  ASSERT_EQ(zh.size(), sentences.size());
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    EXPECT_EQ(en[i], json::value(cases[i].en)) << cases[i].sentence.substr(0, 80);
    EXPECT_EQ(ru[i], json::value(cases[i].ru)) << cases[i].sentence.substr(0, 80);
    // Chinese pages show the core's sentences as they come.
    EXPECT_EQ(zh[i], sentences[i]);
  }
}

}  // namespace
