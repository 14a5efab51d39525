/*
 * Checks both directions of the argument text: legacy_arguments against a table of splits and
 * unclosed quotes, and argument_file first against exact text and then through a real java
 * process. The last test writes a small Java program and an argument file into a temporary folder,
 * runs them, and compares what the program echoes with the list written. It needs a java on the
 * path that can run a source file directly.
 */
#include "core/game/launch/argument_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace game::launch {

namespace {

using Args = std::vector<std::string>;

TEST(LegacyArguments, SplitsAtWhiteSpaceAndGroupsQuotes) {
  struct Case {
    std::string text;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"--username  ${auth_player_name}   --version ${version_name}",
       {"--username", "${auth_player_name}", "--version", "${version_name}"}},
      {"a '' b", {"a", "", "b"}},
      {"x\"a b\"y", {"xa by"}},
      {"'it\"s' \"it's\"", {"it\"s", "it's"}},
      {"C:\\games\\mc \\n", {"C:\\games\\mc", "\\n"}},
      // No-break space and ideographic space are white space; the rest is kept whole.
      {"one\u00a0two\u3000three\tfour\nfive", {"one", "two", "three", "four", "five"}},
      {"名字 \"带 空格\"", {"名字", "带 空格"}},
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto split = legacy_arguments(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(*split, c.expected) << c.text;
  }
  // The third text closes one pair before leaving the second quote open, so an earlier complete
  // pair must not hide the error.
  for (std::string unclosed : {"--demo \"open", "'", "a \"b\" 'c"}) {
    auto split = legacy_arguments(unclosed);
    ASSERT_FALSE(split) << unclosed;
    EXPECT_EQ(split.error(), game::launch::kLegacyQuoteOpen);
  }
}

TEST(ArgumentFile, EscapesEachArgumentOnOneLine) {
  EXPECT_EQ(argument_file({"-Xmx2G", "a\"b\\c\nd\re\tf", ""}),
            "\"-Xmx2G\"\n\"a\\\"b\\\\c\\nd\\re\\tf\"\n\"\"\n");
  EXPECT_EQ(argument_file({}), "");
}

// The real Java launcher reads the file back into exactly the written list.
TEST(ArgumentFile, JavaReadsBackTheSameArguments) {
  test_support::TempDir dir;
  // Echo ends each argument with a NUL, which no command-line argument can contain, so empty
  // arguments and embedded line breaks survive the trip.
  test_support::write_file(
      dir / "Echo.java",
      "public class Echo { public static void main(String[] a) {"
      " for (String s : a) { System.out.print(s); System.out.print('\\0'); } } }");
  const Args arguments = {"plain",      "with space",       "quote\"inside", "back\\slash",
                          "line\nfeed", "carriage\rreturn", "tab\there",     "",
                          "中文 路径",  "'single'",         "@not-a-file"};
  // The source path comes first: java takes the rest of the file as arguments to main.
  Args file_arguments = {(dir / "Echo.java").string()};
  file_arguments.insert(file_arguments.end(), arguments.begin(), arguments.end());
  test_support::write_file(dir / "launch.args", argument_file(file_arguments));

  std::string command =
      "java -Dfile.encoding=UTF-8 -Dsun.stdout.encoding=UTF-8 @" + (dir / "launch.args").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ASSERT_EQ(WEXITSTATUS(::pclose(pipe)), 0);

  Args echoed;
  std::size_t start = 0;
  // Each NUL closes one argument, so two in a row yield an empty one; text after the last NUL
  // would be ignored.
  for (std::size_t end; (end = output.find('\0', start)) != std::string::npos; start = end + 1)
    echoed.push_back(output.substr(start, end - start));
  EXPECT_EQ(echoed, arguments);
}

}  // namespace

}  // namespace game::launch
