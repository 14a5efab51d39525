// The census of the core's sentences: every Chinese string literal the
// core, the host, the system layers and the relay can send to the pages has
// an English and a Russian row in the pages' core_texts tables, and every
// row's translations carry the values its key carries.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Reads the program's C++ sources with a small hand-written lexer and compares the Chinese
// literals it finds with the keys of the translation tables. The tables are JavaScript modules, so
// node loads their index and writes it out as JSON, which the tests parse. One test checks the
// lexer on short samples, one compares the table files with the index, one checks the form of each
// row, and the last looks for each literal among the keys. The last depends on the lexer joining
// and decoding literals correctly, since it matches the decoded bytes.
const fs::path kSource = KESTROVE_SOURCE_DIR;
const fs::path kTables = kSource / "pages/assets/core_texts";

struct Literal {
  std::string text;  // as the program holds it: escapes decoded
  // Line on which the first of the joined pieces starts, counted from 1.
  int line = 0;
};

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The cast matters: the bytes of UTF-8 text are negative where char is signed, and the <cctype>
// functions are undefined for negative values other than EOF.
bool is_hex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_ident(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The string literals of a C++ source, adjacent ones joined into one (as the
// compiler joins them), comments and character literals skipped.
std::vector<Literal> string_literals(std::string_view src) {
  std::vector<Literal> found;
  std::size_t i = 0;
  int line = 1;
  bool joinable = false;  // only blanks and comments since the last literal
  // The one place where `i` moves, so newlines inside comments and raw literals are counted too.
  // It stops at the end of the source, which lets callers pass a position beyond it.
  auto advance = [&](std::size_t to) {
    for (; i < to && i < src.size(); ++i)
      if (src[i] == '\n') ++line;
  };
  // A joined piece keeps the line of the first piece; `at` is used only when a new literal starts.
  auto add = [&](std::string text, int at) {
    if (joinable && !found.empty())
      found.back().text += text;
    else
      found.push_back({std::move(text), at});
    joinable = true;
  };
  // Each pass consumes one token. Comments and blanks leave `joinable` as it is; a name, a number,
  // a character literal or other punctuation clears it, so "一" + x + "二" stays two literals.
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      const std::size_t end = src.find('\n', i);
      advance(end == std::string_view::npos ? src.size() : end);
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const std::size_t end = src.find("*/", i + 2);
      // A comment that never closes takes the rest of the source.
      advance(end == std::string_view::npos ? src.size() : end + 2);
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      advance(i + 1);
      continue;
    }
    if (is_ident(c)) {
      // A name or a number; a name that prefixes a literal (u8, L, R, u8R…)
      // is part of that literal. A quote inside a number separates digits.
      std::size_t end = i;
      // Digit separators have to be taken here: in 1'000 the quote would otherwise open a
      // character literal and swallow the code up to the next single quote, including the start of
      // a string.
      const bool number = std::isdigit(static_cast<unsigned char>(c)) != 0;
      while (end < src.size() &&
             (is_ident(src[end]) ||
              (number && (src[end] == '.' ||
                          (src[end] == '\'' && end + 1 < src.size() && is_hex(src[end + 1]))))))
        ++end;
      const std::string_view word = src.substr(i, end - i);
      // Only a word directly followed by a double quote is a prefix. For the non-raw ones `i` is
      // left on that quote and the next pass reads the literal, with `joinable` untouched.
      const bool prefix =
          !number && end < src.size() && src[end] == '"' &&
          (word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" ||
           word == "u8R" || word == "uR" || word == "UR" || word == "LR");
      if (!prefix) joinable = false;
      advance(end);
      if (prefix && word.back() == 'R') {
        // Taken before `advance` moves `line` past a literal that may span several lines.
        const int at = line;
        const std::size_t open = src.find('(', i);
        // `i` stands on the opening quote now, so the text between it and the parenthesis is the
        // delimiter: R"x( must be closed by )x". Searching for the whole closer lets the body hold
        // quotes and parentheses, and no escape in it is decoded.
        const std::string close = ")" + std::string(src.substr(i + 1, open - i - 1)) + "\"";
        const std::size_t stop = src.find(close, open);
        const std::size_t last = stop == std::string_view::npos ? src.size() : stop;
        std::string text(src.substr(open + 1, last - open - 1));
        advance(last == src.size() ? last : last + close.size());
        add(std::move(text), at);
      }
      continue;
    }
    // Skipped as a whole so that the quote in '"' does not open a string. A backslash steps over
    // two characters, which keeps '\'' from ending early, and the scan does not go beyond the
    // line.
    if (c == '\'') {
      std::size_t end = i + 1;
      while (end < src.size() && src[end] != '\'' && src[end] != '\n')
        end += src[end] == '\\' ? 2 : 1;
      advance(end + 1);
      joinable = false;
      continue;
    }
    if (c == '"') {
      const int at = line;
      std::string text;
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '"' && src[j] != '\n') {
        if (src[j] != '\\') {
          text += src[j++];
          continue;
        }
        // A backslash that ends the source stands for itself; `j` then lies past the end, which
        // the loop and `advance` both allow.
        const char e = j + 1 < src.size() ? src[j + 1] : '\\';
        j += 2;
        switch (e) {
          case 'n':
            text += '\n';
            break;
          case 't':
            text += '\t';
            break;
          case 'r':
            text += '\r';
            break;
          case '0':
          case '1':
          case '2':
          case '3':
          case '4':
          case '5':
          case '6':
          case '7': {
            // An octal escape has at most three digits: the one already in `e` and up to two more.
            // \0 is the one-digit case.
            std::uint32_t code = e - '0';
            for (int k = 0; k < 2 && j < src.size() && src[j] >= '0' && src[j] <= '7'; ++k)
              code = code * 8 + (src[j++] - '0');
            text += static_cast<char>(code);
            break;
          }
          case 'x': {
            std::uint32_t code = 0;
            // Unlike octal, a hex escape runs on for as long as hex digits follow.
            while (j < src.size() && is_hex(src[j]))
              code = code * 16 + std::stoul(std::string(1, src[j++]), nullptr, 16);
            text += static_cast<char>(code);
            break;
          }
          case 'u':
          case 'U': {
            const std::size_t digits = e == 'u' ? 4 : 8;
            append_utf8(text, std::stoul(std::string(src.substr(j, digits)), nullptr, 16));
            j += digits;
            break;
          }
          default:
            text += e;  // \" \\ \' \?
        }
      }
      advance(j + 1);
      add(std::move(text), at);
      continue;
    }
    joinable = false;
    advance(i + 1);
  }
  return found;
}

// Whether `text` holds a Chinese character or full-width punctuation.
bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Every range tested below is encoded in three bytes, whose lead byte is 0xE0 to 0xEF.
    // Continuation bytes never match this mask, so stepping byte by byte cannot start in the
    // middle of a character.
    if ((b & 0xF0) != 0xE0 || i + 2 >= text.size()) continue;
    const std::uint32_t code = ((b & 0x0F) << 12) |
                               ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(text[i + 2]) & 0x3F);
    // Punctuation, two blocks of ideographs, then the full-width forms. "：" is EF BC 9A, which
    // decodes to 0xFF1A and falls in the last range, so a text with only that mark counts as
    // Chinese.
    if ((code >= 0x3000 && code <= 0x303F) || (code >= 0x3400 && code <= 0x4DBF) ||
        (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xFF00 && code <= 0xFFEF))
      return true;
  }
  return false;
}

struct Found {
  std::string text;
  std::string where;  // file:line
  std::string room;   // the folder the literal's file lives in, two levels deep at most
};

// Every literal of the non-test C++ sources under the program's roots that
// the pages may be sent.
std::vector<Found> core_sentences() {
  std::vector<Found> all;
  for (const char* root : {"core", "host", "platform", "relay"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kSource / root)) {
      if (!entry.is_regular_file()) continue;
      // Relative to the source root, so the folder test below does not see a "tests" folder above
      // the checkout, and the report shows short paths.
      const fs::path relative = entry.path().lexically_relative(kSource);
      const std::string name = relative.filename().string();
      const std::string ext = relative.extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (name.ends_with("_test.cpp")) continue;
      if (std::ranges::any_of(relative, [](const fs::path& part) { return part == "tests"; }))
        continue;
      auto parts = relative.begin();
      std::string room = (parts++)->string();
      // Only core is split further, and only when a folder follows: core/a/b.cpp gives "core/a",
      // core/b.cpp gives "core", and host/a/b.cpp gives "host".
      if (room == "core" && std::next(parts) != relative.end()) room += "/" + parts->string();
      for (Literal& literal : string_literals(test_support::read_file(entry.path())))
        if (has_cjk(literal.text))
          all.push_back({std::move(literal.text),
                         relative.string() + ":" + std::to_string(literal.line), room});
    }
  }
  return all;
}

// The tables as the pages load them: each group file's rows, by the group's
// name, read by a JavaScript engine from the index module the pages import.
std::optional<json::object> load_tables(std::string& failure) {
  // Removed with its contents when the function returns, so the result is read and parsed before
  // then.
  test_support::TempDir dir;
  const fs::path out = dir / "tables.json";
  // With -e there is no script path in argv, so the arguments start at index 1. The import needs a
  // file URL made from the path, and a failed import ends in exit status 1, which is checked
  // below.
  const std::string script =
      "const [index, out] = process.argv.slice(1);"
      "import(require('url').pathToFileURL(index)).then("
      "  (m) => require('fs').writeFileSync(out, JSON.stringify(m.default)),"
      "  (e) => { console.error(String(e)); process.exit(1); });";
  auto node = platform::spawn(
      {.program = "node", .arguments = {"-e", script, (kTables / "index.js").string(), out}});
  if (!node) {
    failure = "node does not start";
    return std::nullopt;
  }
  // Waiting for the exit comes before reading, since the output file is complete only then.
  auto ended = platform::reap(node->pid);
  if (!ended || !WIFEXITED(*ended) || WEXITSTATUS(*ended) != 0) {
    failure = "node could not read core_texts/index.js and its tables";
    return std::nullopt;
  }
  boost::system::error_code error;
  json::value value = json::parse(test_support::read_file(out), error);
  if (error || !value.is_object()) {
    failure = "the index's export is not an object of tables";
    return std::nullopt;
  }
  return value.as_object();
}

// Counts the values a key carries: "安装 {} 失败：{}" has two. Numbered places such as {1} are not
// counted.
std::size_t markers(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
    ++count;
  return count;
}

// What is wrong with `translation` of a key with `values` values: empty when
// its places are "{}" once per value, or "{1}".."{n}" once each.
std::string places_fault(const std::string& translation, std::size_t values) {
  // Matches both {} and {12}; the captured digits are empty for the plain form.
  static const std::regex place(R"(\{(\d*)\})");
  std::size_t plain = 0;
  // A multiset, so repeats show: "{1} {1}" for a key with one value gives {1, 1}, which differs
  // from the wanted {1}. A plain set would accept it.
  std::multiset<std::size_t> numbered;
  for (std::sregex_iterator it(translation.begin(), translation.end(), place), end; it != end;
       ++it) {
    if ((*it)[1].length() == 0)
      ++plain;
    else
      numbered.insert(std::stoul((*it)[1].str()));
  }
  // Numbered places may stand in any order, because only the collections are compared: "{2} ({1})"
  // fits a key with two values. A key without values accepts only a translation without places.
  if (!numbered.empty()) {
    if (plain != 0) return "mixes {} with numbered places";
    std::multiset<std::size_t> wanted;
    for (std::size_t n = 1; n <= values; ++n) wanted.insert(n);
    if (numbered != wanted) return "numbered places are not {1}..{" + std::to_string(values) + "}";
    return {};
  }
  if (plain != values)
    return std::to_string(plain) + " places for " + std::to_string(values) + " values";
  return {};
}

// Most samples are raw literals, so their escapes reach the lexer undecoded. The second is an
// ordinary one because it needs a real newline to end its // comment.
TEST(CoreTextsCensus, ReadsLiteralsAsTheCompilerJoinsThem) {
  struct Case {
    std::string_view source;
    std::vector<std::string> literals;
  };
  const Case cases[] = {
      {R"(f("下载" "失败：{}");)", {"下载失败：{}"}},
      {"f(\"一\" // 注释 \"不是\"\n \"二\");", {"一二"}},
      {R"(f("一" /* "不是" */ "二", "三");)", {"一二", "三"}},
      {R"(x = 1'000; f("在'里"); c = '"'; g("后");)", {"在'里", "后"}},
      {R"(f("引号\"和\\反斜杠\n换行"))", {"引号\"和\\反斜杠\n换行"}},
      {R"(f(R"x(原样 "带引号" \n)x" "接上");)", {"原样 \"带引号\" \\n接上"}},
      {R"(f(u8"前缀"); f("\u4e2d"))", {"前缀", "中"}},
      {R"(f("一" + x + "二");)", {"一", "二"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Literal& literal : string_literals(c.source)) got.push_back(literal.text);
    EXPECT_EQ(got, c.literals) << c.source;
  }
}

TEST(CoreTextsCensus, TheIndexImportsEveryTableFile) {
  std::string failure;
  auto tables = load_tables(failure);
  ASSERT_TRUE(tables) << failure;
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(kTables))
    if (entry.path().filename() != "index.js") files.insert(entry.path().stem().string());
  std::set<std::string> listed;
  for (const auto& [name, table] : *tables) listed.insert(std::string(name));
  // Equality catches both directions: a table file the index leaves out, and a name in the index
  // without a file. The exported names must therefore equal the file names without extension.
  EXPECT_EQ(listed, files);
}

TEST(CoreTextsCensus, EveryRowHasEnglishAndRussianWithTheKeysValues) {
  std::string failure;
  auto tables = load_tables(failure);
  ASSERT_TRUE(tables) << failure;
  // Faults are gathered rather than asserted one by one, so a single run lists them all.
  std::vector<std::string> faults;
  for (const auto& [group, table] : *tables) {
    if (!table.is_object()) {
      faults.push_back(std::string(group) + ".js: not an object of rows");
      continue;
    }
    for (const auto& [key, row] : table.as_object()) {
      const std::string where = std::string(group) + ".js: \"" + std::string(key) + "\": ";
      // Keys must use plain {}, since a translation's {1} and {2} refer to the key's places by
      // their order.
      if (std::regex_search(std::string(key), std::regex(R"(\{\d+\})")))
        faults.push_back(where + "a key holds numbered places");
      // The size is tested before the elements are indexed; the short-circuit makes this order
      // necessary.
      if (!row.is_array() || row.as_array().size() != 2 || !row.as_array()[0].is_string() ||
          !row.as_array()[1].is_string()) {
        faults.push_back(where + "not [English, Russian]");
        continue;
      }
      // Same order as the columns of a row: index 0 is English, index 1 Russian.
      const char* language[] = {"en", "ru"};
      for (std::size_t i = 0; i < 2; ++i) {
        const std::string text(row.as_array()[i].as_string());
        if (text.empty()) faults.push_back(where + language[i] + " is empty");
        // Full-width punctuation counts as well, so an otherwise translated text that keeps "：" is
        // reported.
        if (has_cjk(text)) faults.push_back(where + language[i] + " is still Chinese");
        if (auto fault = places_fault(text, markers(key)); !fault.empty())
          faults.push_back(where + language[i] + " " + fault);
      }
    }
  }
  std::string listing;
  for (const std::string& fault : faults) listing += "  " + fault + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " rows are wrong:\n" << listing;
}

TEST(CoreTextsCensus, EveryCoreSentenceHasARow) {
  std::string failure;
  auto tables = load_tables(failure);
  ASSERT_TRUE(tables) << failure;
  // Keys of all groups go into one list, so a literal may be covered by a row of any table.
  std::vector<std::string> keys;
  for (const auto& [group, table] : *tables)
    if (table.is_object())
      for (const auto& [key, row] : table.as_object()) keys.emplace_back(key);
  const std::vector<Found> sentences = core_sentences();
  // A census that finds nothing would pass for the wrong reason.
  ASSERT_GT(sentences.size(), 1000u);
  std::map<std::string, std::pair<std::size_t, std::size_t>> per_room;  // missing, found
  std::string listing;
  std::size_t missing = 0;
  for (const Found& sentence : sentences) {
    ++per_room[sentence.room].second;
    // The key must contain the literal, not the reverse. A fragment the code completes at run
    // time, such as "下载失败：", is covered by the key "下载失败：{}", while a literal longer than every
    // key is missing.
    const bool covered = std::ranges::any_of(
        keys, [&](const std::string& key) { return key.find(sentence.text) != std::string::npos; });
    if (covered) continue;
    ++missing;
    ++per_room[sentence.room].first;
    listing += "  " + sentence.where + ": \"" + sentence.text + "\"\n";
  }
  std::string rooms;
  // Rooms with nothing missing are listed too, as 0 of their count.
  for (const auto& [room, counts] : per_room)
    rooms += "  " + room + ": " + std::to_string(counts.first) + " of " +
             std::to_string(counts.second) + "\n";
  EXPECT_EQ(missing, 0u) << "of " << sentences.size()
                         << " Chinese literals, these have no row in any core_texts table "
                            "(equal to a key or inside one, with its {} places):\n"
                         << listing << "missing by room:\n"
                         << rooms;
}

}  // namespace
