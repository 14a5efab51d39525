/*
 * Exercises the strict reader with literal texts whose outcome can be worked out by hand. The
 * early cases check refusals by whole message, and run the plain parser and the positioned
 * document over the same table so that the two cannot drift apart. Further cases cover number
 * kinds and exact decimals, the tolerant reading and the nesting limit. The last builds a document
 * line by line and compares positions with columns counted from that text, then moves the document
 * and copies a value out of it.
 */
#include "core/base/strict_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/utf8.h"

using ::testing::HasSubstr;

namespace base {
// Must stand in the namespace of Position, because GoogleTest finds it by argument-dependent
// lookup; a failed comparison then shows line and column instead of raw bytes.
void PrintTo(const Position& position, std::ostream* out) {
  *out << describe(position);
}
}  // namespace base

namespace {

struct Refusal {
  // A std::string rather than a C string, since one case has a NUL byte in the middle.
  std::string text;
  std::string message;  // the whole error
};

TEST(StrictJson, RefusesWithWhatAndWhere) {
  // A duplicate is placed at the opening quote of the repeated name: in the first case the second
  // "a" starts at column 8. The third case has the names c and c-plus-NUL side by side, so names
  // must be compared by full length; only the repeated longer one is refused. In the case with 名
  // the x is the tenth character but the twelfth byte.
  const Refusal cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate member "a" at line 1, column 8)"},
      {R"({"x":[{"b":1,"c":{"d":[]},"b":2}]})", R"(duplicate member "b" at line 1, column 27)"},
      {R"({"a":{"b":[{"c":1,"c\u0000":2,"c\u0000":3}]}})",
       R"(duplicate member "c\u0000" at line 1, column 31)"},
      {"{} x", "syntax error: unexpected 'x'; expected end of input at line 1, column 4"},
      {"{\n  \"a\": 1,\n}", "syntax error: unexpected '}' at line 3, column 1"},
      {"[1,]", "syntax error: unexpected ']' at line 1, column 4"},
      {"", "syntax error: unexpected end of input at line 1, column 1"},
      {"\xEF\xBB\xBF{}", "unexpected byte order mark at line 1, column 1"},
      {"[1] [2]", "syntax error: unexpected '['; expected end of input at line 1, column 5"},
      // Nothing after the value counts as its end, not even a NUL byte.
      {std::string("{}\0{}", 5),
       "syntax error: unexpected byte 0x00; expected end of input at line 1, column 3"},
      {"[1e400]", "number overflow parsing '1e400' at line 1, column 2"},
      {"[0.01e311]", "number overflow parsing '0.01e311' at line 1, column 2"},
      {"\n\n  {\"名\": tx}", "syntax error: unexpected 'x' at line 3, column 10"},
  };
  for (const Refusal& c : cases) {
    const auto parsed = base::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
    // The positioned reader refuses the same way.
    const auto document = base::Document::parse(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error(), c.message) << c.text;
  }
}

TEST(StrictJson, InvalidTextInStringsIsRefusedWithAReadableMessage) {
  // In order: a two-byte sequence cut short, a surrogate encoded as UTF-8, a lone surrogate
  // written as an escape, and a raw control character.
  for (const std::string text : {"\"\xC3(\"", "\"\xED\xA0\x80\"", R"("\ud800")", "\"a\x01\""}) {
    const auto parsed = base::parse(text);
    ASSERT_FALSE(parsed) << text;
    // The message must stay valid UTF-8 even when the offending input is not.
    EXPECT_TRUE(base::utf8::valid(parsed.error())) << parsed.error();
    EXPECT_THAT(parsed.error(), HasSubstr("at line 1, column"));
  }
}

TEST(StrictJson, KeepsNumberKindsAndAllowsWhiteSpaceAround) {
  const auto parsed = base::parse(
      " \r\n\t[0, 300, -1, 1.5, 2.0, 1e2, 18446744073709551615, 18446744073709551616, -0, "
      "-9223372036854775809, 0.1, 1e-400, 2.5e-320]\n ");
  ASSERT_TRUE(parsed) << parsed.error();
  const json::array& a = parsed->as_array();
  EXPECT_TRUE(a[0].is_int64());
  EXPECT_EQ(a[1], json::value(std::int64_t{300}));
  EXPECT_EQ(a[2].as_int64(), -1);
  // A fraction or an exponent makes a number a double even when its value is whole, as with 2.0
  // and 1e2.
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(a[4].is_double());
  EXPECT_TRUE(a[5].is_double());
  // The largest uint64_t; the next element is one more and falls to double.
  EXPECT_EQ(a[6].as_uint64(), 18446744073709551615u);
  EXPECT_TRUE(a[7].is_double());  // wider than 64 bits
  EXPECT_TRUE(a[8].is_int64());   // "-0" is the integer zero
  EXPECT_EQ(a[8].as_int64(), 0);
  // One below the smallest int64_t, and negative, so uint64 cannot take it either.
  EXPECT_TRUE(a[9].is_double());
  // Decimals read to the nearest double, as the standard library reads them.
  EXPECT_EQ(a[10].as_double(), 0.1);
  EXPECT_EQ(a[11].as_double(), 0.0);  // too small: zero, not a refusal
  // Below the smallest normal double, yet kept as a subnormal instead of being flushed to zero.
  EXPECT_EQ(a[12].as_double(), 2.5e-320);
}

TEST(StrictJson, ReadsLongDecimalsExactly) {
  // Inputs whose nearest double a quick decimal conversion misses by one bit,
  // and the edges of the range.
  for (const char* text :
       {"-1.9935e+189", "-1.044276e-216", "7.0601378e+151", "-2.5813964031468e-139",
        "0.30000000000000004", "2.2250738585072011e-308", "0.001e311", "-1e-400", "4.9e-324"}) {
    const auto parsed = base::parse(text);
    ASSERT_TRUE(parsed) << text;
    const double expected = std::strtod(text, nullptr);
    EXPECT_EQ(parsed->as_double(), expected) << text;
    // Needed for -1e-400, which reads as negative zero: == treats both zeros as equal, so only the
    // sign bit tells them apart.
    EXPECT_EQ(std::signbit(parsed->as_double()), std::signbit(expected)) << text;
  }
}

TEST(StrictJson, TolerantReadingSkipsAMarkAndKeepsTheLastOfTwoMembers) {
  const auto parsed = base::parse_tolerant("\xEF\xBB\xBF{\"a\": 1, \"b\": 2, \"a\": 3}");
  ASSERT_TRUE(parsed) << parsed.error();
  // The repeated member takes the later value 3 but is still written before "b".
  EXPECT_EQ(json::compact(*parsed), R"({"a":3,"b":2})");
  // Everything else is refused as strictly.
  const std::string deep =
      std::string(base::kMaxDepth + 1, '[') + std::string(base::kMaxDepth + 1, ']');
  for (const std::string& text : {std::string("{} x"), deep, std::string("[1e400]")})
    EXPECT_FALSE(base::parse_tolerant(text)) << text;
}

TEST(StrictJson, NestingIsBounded) {
  const std::size_t limit = base::kMaxDepth;
  const std::string fits = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_TRUE(base::parse(fits));
  // With 257 opening brackets the last one stands at column 257, which is where the refusal is
  // placed.
  const std::string deeper = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  const auto refused = base::parse(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nesting deeper than 256 levels at line 1, column 257");
  const std::string objects = [&] {
    std::string text;
    // The <= gives limit + 1 objects, one too many, to show that objects count towards the depth
    // as arrays do.
    for (std::size_t i = 0; i <= limit; ++i) text += "{\"k\":";
    return text + "1" + std::string(limit + 1, '}');
  }();
  EXPECT_THAT(base::parse(objects).error(), HasSubstr("nesting deeper than 256 levels"));
}

TEST(StrictJsonDocument, KnowsWhereEachValueBegins) {
  // Columns count characters; the array is long enough to be reallocated while it grows.
  std::string text = "{\n  \"名前\": \"値\", \"n\": -12,\n  \"list\": [";
  // Each element is 11 characters plus a 2-character separator, so elements begin 13 columns
  // apart, the first at column 12.
  for (int i = 0; i < 100; ++i) text += (i ? ", " : "") + std::string("{\"k\": true}");
  text +=
      "],\n  \"deep\": [[null, 1.5e3, \"a\\\"b\"]],\n  \"esc\": \"\\u00e9\\n\\\\é\", \"after\": "
      "false\n}";
  auto document = base::Document::parse(text);
  ASSERT_TRUE(document) << document.error();
  const json::value& root = document->root();
  // The return type is spelled out because plain auto would return a copy, and a copy does not
  // belong to the document, so it has no position.
  const auto at = [](const json::value& v, std::string_view key) -> const json::value& {
    return v.as_object().at(key);
  };
  using P = base::Position;
  EXPECT_EQ(document->position(root), (P{1, 1}));
  const json::array& list = at(root, "list").as_array();
  EXPECT_EQ(document->position(at(root, "名前")), (P{2, 9}));
  EXPECT_EQ(document->position(at(root, "n")), (P{2, 19}));
  EXPECT_EQ(document->position(at(root, "list")), (P{3, 11}));
  EXPECT_EQ(document->position(list[0]), (P{3, 12}));
  EXPECT_EQ(document->position(list[1]), (P{3, 25}));
  EXPECT_EQ(document->position(at(list[99], "k")), (P{3, 12 + 99 * 13 + 6}));
  const json::array& deep = at(root, "deep").as_array()[0].as_array();
  EXPECT_EQ(document->position(at(root, "deep").as_array()[0]), (P{4, 12}));
  EXPECT_EQ(document->position(deep[0]), (P{4, 13}));
  EXPECT_EQ(document->position(deep[1]), (P{4, 19}));
  EXPECT_EQ(document->position(deep[2]), (P{4, 26}));
  EXPECT_EQ(document->position(at(root, "esc")), (P{5, 10}));
  // Escapes count as they are written: the string before holds 6 + 2 + 2 + 1 characters between
  // its quotes, from column 11 to 21, which puts false at column 34.
  EXPECT_EQ(document->position(at(root, "after")), (P{5, 34}));

  const json::value foreign = 1;
  EXPECT_FALSE(document->position(foreign));

  // Positions survive moving the document.
  base::Document moved = std::move(*document);
  EXPECT_EQ(moved.position(at(moved.root(), "n")), (P{2, 19}));

  // A value taken out of a document outlives it.
  std::optional<json::value> kept;
  {
    const base::Document gone = std::move(moved);
    // Copies the value, since the lambda returns a const reference; the copy is read after the
    // document is destroyed.
    kept = at(gone.root(), "deep");
  }
  EXPECT_EQ(json::compact(*kept), R"([[null,1500.0,"a\"b"]])");
}

}  // namespace
