/*
 * Runs the strict reader over texts it must refuse and texts it must accept, through parse(),
 * Document::parse() or both. The refusal table compares whole messages, so it pins the parser
 * library's wording together with the computed place. The accepting tests check number kinds,
 * nesting at the limit, and the recorded beginnings of values in one document whose columns can be
 * counted by hand.
 */
#include "core/state/strict_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/state/utf8.h"

using nlohmann::json;
using ::testing::HasSubstr;

namespace json_strict {
void PrintTo(const Position& position, std::ostream* out) {
  *out << describe(position);
}
}  // namespace json_strict

namespace {

struct Refusal {
  std::string text;
  std::string message;  // the whole error
};

TEST(StrictJson, RefusesWithWhatAndWhere) {
  // A duplicate is placed at the opening quote of the second key, character 8 in the first text. A
  // syntax error is placed at the last byte read: "{} x" fails after four bytes, which is offset 3
  // and so column 4.
  const Refusal cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate member "a" at line 1, column 8)"},
      {R"({"x":[{"b":1,"c":{"d":[]},"b":2}]})", R"(duplicate member "b" at line 1, column 27)"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of "
       "input at line 1, column 4"},
      {"{\n  \"a\": 1,\n}",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 3, "
       "column 1"},
      {"[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line "
       "1, column 4"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1, column 1"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1, column 1"},
      {"[1] [2]",
       "syntax error while parsing value - unexpected '['; expected end of input at line 1, column "
       "5"},
  };
  for (const Refusal& c : cases) {
    // parse() reads a refused text twice, the second time tracking tokens, while Document tracks
    // from the start; equal messages show that both routes agree.
    const auto parsed = json_strict::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
    // The positioned reader refuses the same way.
    const auto document = json_strict::Document::parse(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error(), c.message) << c.text;
  }
}

TEST(StrictJson, InvalidTextInStringsIsRefusedWithAReadableMessage) {
  // In order: a lead byte without its continuation, an encoded surrogate, an escaped lone
  // surrogate, and a raw control character.
  for (const std::string text : {"\"\xC3(\"", "\"\xED\xA0\x80\"", R"("\ud800")", "\"a\x01\""}) {
    const auto parsed = json_strict::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(utf8::valid(parsed.error())) << parsed.error();
    EXPECT_THAT(parsed.error(), HasSubstr("at line 1, column"));
  }
}

TEST(StrictJson, KeepsNumberKindsAndAllowsWhiteSpaceAround) {
  const auto parsed =
      json_strict::parse(" \r\n\t[0, 300, -1, 1.5, 2.0, 1e2, 18446744073709551616]\n ");
  ASSERT_TRUE(parsed) << parsed.error();
  const json& a = *parsed;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 300u);
  // is_number_integer() also holds for unsigned values, so the next check is the one that shows -1
  // was kept as signed.
  EXPECT_TRUE(a[2].is_number_integer());
  EXPECT_FALSE(a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_float());
  // A fraction or an exponent makes a float even when the value is whole, as in 2.0 and 1e2.
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());  // wider than 64 bits
}

TEST(StrictJson, NestingIsBounded) {
  const std::size_t limit = json_strict::kMaxDepth;
  // With a limit of 256, the last bracket here opens while 255 containers are open and passes; one
  // more finds 256 open and is refused.
  const std::string fits = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(json_strict::parse(fits));
  const std::string deeper = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  const auto refused = json_strict::parse(deeper);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("nesting deeper than"));
}

TEST(StrictJsonDocument, KnowsWhereEachValueBegins) {
  // Columns count characters; the array is long enough to be reallocated while it grows.
  std::string text = "{\n  \"名前\": \"値\", \"n\": -12,\n  \"list\": [";
  for (int i = 0; i < 100; ++i) text += (i ? ", " : "") + std::string("{\"k\": true}");
  text += "],\n  \"deep\": [[null, 1.5e3, \"a\\\"b\"]]\n}";
  auto document = json_strict::Document::parse(text);
  ASSERT_TRUE(document) << document.error();
  const json& root = document->root();
  using P = json_strict::Position;
  EXPECT_EQ(document->position(root), (P{1, 1}));
  // A member's place is that of its value, not its key. The two characters of the key count as one
  // column each; counted in bytes the value would be at column 13.
  EXPECT_EQ(document->position(root["名前"]), (P{2, 9}));
  EXPECT_EQ(document->position(root["n"]), (P{2, 19}));
  EXPECT_EQ(document->position(root["list"]), (P{3, 11}));
  EXPECT_EQ(document->position(root["list"][0]), (P{3, 12}));
  EXPECT_EQ(document->position(root["list"][1]), (P{3, 25}));
  // The first element is at column 12, element 99 at 12 + 1287 = 1299, and its value follows six
  // characters later at 1305.
  EXPECT_EQ(document->position(root["list"][99]["k"]), (P{3, 12 + 99 * 13 + 6}));
  const json& deep = root["deep"][0];
  EXPECT_EQ(document->position(deep), (P{4, 12}));
  EXPECT_EQ(document->position(deep[0]), (P{4, 13}));
  EXPECT_EQ(document->position(deep[1]), (P{4, 19}));
  // The escaped quote inside this string must not end the token early, or the walk would lose step
  // with the parser.
  EXPECT_EQ(document->position(deep[2]), (P{4, 26}));

  // Lookup goes by address, so a value from elsewhere has no position whatever it equals.
  const json foreign = 1;
  EXPECT_FALSE(document->position(foreign));

  // Positions survive moving the document.
  json_strict::Document moved = std::move(*document);
  // The root stays at its heap address when the document moves, so the recorded addresses still
  // match.
  EXPECT_EQ(moved.position(moved.root()["n"]), (P{2, 19}));
}

}  // namespace
