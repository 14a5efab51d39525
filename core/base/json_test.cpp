/*
 * Pins the exact text the JSON writers produce, and the rules of checked member access and of
 * equality. The writer tests either run a table of values with their expected text or parse a
 * document and compare its written forms with literals, so a change of one byte in the output
 * fails. Two helpers build the same nested arrays, one as text and one as a value, which lets the
 * depth tests hold writers, reader and equality against base::kMaxDepth.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/base/strict_json.h"

namespace base {

namespace {

// The innermost empty array counts as a level: depth 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Built from the inside out in a loop, each step moving the value so far into a new outer array.
// The count starts at 1 because the first empty array is already one level; `depth` must be at
// least 1 to match nested_arrays, since 0 still yields "[]".
json::value nested_value(std::size_t depth) {
  json::value v = json::array{};
  for (std::size_t i = 1; i < depth; ++i) {
    json::array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonWriter, NumbersKeepTheirWrittenForms) {
  struct Case {
    json::value value;
    const char* text;
  };
  // The integer rows sit at the edges of the 64-bit types: 9223372036854775808 is one more than
  // int64_t holds, so it must be written from the unsigned form. The double rows straddle the
  // change of notation, with 1e14 still in plain digits and 1e15 as "1e+15"; exponents carry a
  // sign and at least two digits.
  const Case cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::uint64_t{9223372036854775808u}, "9223372036854775808"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::int64_t{0}, "0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e14, "100000000000000.0"},
      {1e15, "1e+15"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {2.5e-100, "2.5e-100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Not always the shortest digits that read back, but the ones always written.
      {9987.071486186731, "9987.071486186731"},
      {5.3165205877497296e+16, "5.3165205877497296e+16"},
      {-1.7244375770833923e+15, "-1.7244375770833923e+15"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::compact(c.value), c.text);
    // A scalar has no lines to indent, so both forms must agree.
    EXPECT_EQ(json::pretty(c.value), c.text);
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatMustBeEscapedAndReplaceBadBytes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // A cut-off sequence that began correctly counts as one piece, so F0 9F 98 gives a single
  // U+FFFD. In ED A0 80, a surrogate, A0 may not follow ED, so each of the three bytes is replaced
  // on its own. The zero-byte row passes its length because a plain literal would end at the zero,
  // and one literal is split before "A" because A is a hex digit and would extend the escape.
  const Case cases[] = {
      {"\"\\/\b\f\n\r\t", R"("\"\\/\b\f\n\r\t")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"é€😀", "\"é€😀\""},
      // Each ill-formed piece becomes one U+FFFD.
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xc3", "\"a\xEF\xBF\xBD\""},
      {"a\xe2\x82", "\"a\xEF\xBF\xBD\""},
      {"\xe2\x82"
       "A",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\xf0\x9f\x98", "\"\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::quoted(c.text), c.quoted);
    EXPECT_EQ(json::compact(json::value(c.text)), c.quoted);
    // Keys are written the same way.
    EXPECT_EQ(json::compact(json::object{{c.text, 1}}), "{" + c.quoted + ":1}");
  }
}

TEST(JsonWriter, ContainerFormsAndMemberOrders) {
  const auto value =
      base::parse(R"({"b":{"z":[],"y":{},"x":[1,{"q":null,"p":true}]},"a":"x","":0,"é":-1,)"
                  R"("B":18446744073709551615,"~":[[]]})");
  ASSERT_TRUE(value) << value.error();
  // Keys must compare as unsigned bytes: "é" starts with 0xC3 and comes after "~" (0x7E), while
  // signed chars would put it first. Nested objects are sorted too, but array elements keep their
  // order.
  EXPECT_EQ(json::compact(*value),
            R"({"":0,"B":18446744073709551615,"a":"x","b":{"x":[1,{"p":true,"q":null}],)"
            R"("y":{},"z":[]},"~":[[]],"é":-1})");
  // Starts with text in place to show that appending keeps it.
  std::string appended = "prefix ";
  json::append_compact(appended, *value);
  EXPECT_EQ(appended, "prefix " + json::compact(*value));
  EXPECT_EQ(json::compact_ordered(*value),
            R"({"b":{"z":[],"y":{},"x":[1,{"q":null,"p":true}]},"a":"x","":0,"é":-1,)"
            R"("B":18446744073709551615,"~":[[]]})");
  EXPECT_EQ(json::pretty(*value, 2, true), R"({
  "": 0,
  "B": 18446744073709551615,
  "a": "x",
  "b": {
    "x": [
      1,
      {
        "p": true,
        "q": null
      }
    ],
    "y": {},
    "z": []
  },
  "~": [
    []
  ],
  "é": -1
})");
  EXPECT_EQ(json::pretty(*value, 4, false), R"({
    "b": {
        "z": [],
        "y": {},
        "x": [
            1,
            {
                "q": null,
                "p": true
            }
        ]
    },
    "a": "x",
    "": 0,
    "é": -1,
    "B": 18446744073709551615,
    "~": [
        []
    ]
})");
  // Indent 0 still breaks lines, just without spaces; only a negative indent gives the compact
  // form, as the next check shows.
  EXPECT_EQ(json::pretty(json::value{{"a", json::array{1, 2}}}, 0), "{\n\"a\": [\n1,\n2\n]\n}");
  EXPECT_EQ(json::pretty(*value, -1, false), json::compact_ordered(*value));
}

TEST(JsonWriter, StyledFormsWriteWholeNumbersAsIntegersAndEscapeMarkup) {
  // The indent stays at its default of -1, so this style is compact and sorted.
  constexpr json::WriteStyle kFile{.whole_numbers = true, .escape_markup = true};
  struct Case {
    json::value value;
    const char* text;
  };
  // Whole doubles lose the form they have elsewhere: 1e15 becomes 1000000000000000, and -0.0
  // becomes "0" because an integer has no negative zero. The last row shows that keys get the
  // markup escapes as well and that sorting still applies.
  const Case cases[] = {
      {2.0, "2"},
      {-0.0, "0"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {1e15, "1000000000000000"},
      {9.2e18, "9200000000000000000"},
      // Beyond the integers the form keeps, and not a number at all.
      {1e19, "1e+19"},
      {-1e300, "-1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"é<\x01\xff>", "\"é\\u003c\\u0001\xEF\xBF\xBD\\u003e\""},
      {json::object{{"b&", 1.0}, {"a<", json::array{2.0, "&"}}},
       R"({"a\u003c":[2,"\u0026"],"b\u0026":1})"},
  };
  for (const Case& c : cases) {
    std::string text;
    json::append_styled(text, c.value, kFile);
    EXPECT_EQ(text, c.text);
  }

  // The object form writes what the value form writes, indented as asked.
  const auto document = base::parse(R"({"z":{"y":1.0,"x":"<"},"a":[]})");
  ASSERT_TRUE(document) << document.error();
  constexpr json::WriteStyle kState{
      .indent = 2, .sorted = true, .whole_numbers = true, .escape_markup = true};
  std::string from_value, from_object;
  json::append_styled(from_value, *document, kState);
  json::append_styled(from_object, document->as_object(), kState);
  EXPECT_EQ(from_value,
            "{\n  \"a\": [],\n  \"z\": {\n    \"x\": \"\\u003c\",\n    \"y\": 1\n  }\n}");
  EXPECT_EQ(from_object, from_value);
  // Without the two choices it is the plain form.
  std::string plain;
  json::append_styled(plain, *document, json::WriteStyle{.indent = 2});
  EXPECT_EQ(plain, json::pretty(*document, 2, true));
}

TEST(JsonWriter, AnyDepthIsWrittenAndReadBackUpToTheLimit) {
  // The limit belongs to the reader, not the writers: both compact forms must give the full text
  // one level beyond it and at 5000 levels.
  for (const std::size_t depth : {base::kMaxDepth, base::kMaxDepth + 1, std::size_t{5000}}) {
    const json::value deep = nested_value(depth);
    EXPECT_EQ(json::compact(deep), nested_arrays(depth));
    EXPECT_EQ(json::compact_ordered(deep), nested_arrays(depth));
  }
  // Exactly kMaxDepth levels are accepted and one more is refused.
  EXPECT_TRUE(base::parse(json::compact(nested_value(base::kMaxDepth))));
  EXPECT_FALSE(base::parse(json::compact(nested_value(base::kMaxDepth + 1))));
}

TEST(JsonWriter, ReadingWhatWasWrittenGivesTheSameText) {
  // Each text must already be in compact form with sorted keys, as it is compared with its own
  // rewritten self.
  for (const char* text : {
           R"([18446744073709551615,9223372036854775807,-9223372036854775808,0,-1])",
           R"([0.1,1e+15,1e+16,1e-05,123456789.125,-0.0,1.7976931348623157e+308,5e-324])",
           R"({"a":{"b":[{"c":"\u0000\u001f\"\\\b\f\n\r\t","d":"é😀"}]},"e":[],"f":{}})",
       }) {
    const auto value = base::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(json::compact(*value), text);
    // The detour through the indented form shows that added spaces and line breaks don't change
    // any value.
    EXPECT_EQ(json::compact(*base::parse(json::pretty(*value))), text);
  }
  // "-0" is the integer zero; "1e2" a double.
  EXPECT_EQ(json::compact(*base::parse("[-0,1e2,1E2]")), "[0,100.0,100.0]");
}

TEST(JsonMembers, AMemberOfTheWrongKindReadsAsAbsent) {
  const auto parsed =
      base::parse(R"({"s":"text","b":true,"i":-5,"u":18446744073709551615,"d":1.5,"z":-0,"n":null,)"
                  R"("o":{"k":1},"a":[1]})");
  ASSERT_TRUE(parsed) << parsed.error();
  const json::value& v = *parsed;

  EXPECT_EQ(json::text_member(v, "s"), "text");
  EXPECT_EQ(json::text_or_empty(v, "s"), "text");
  EXPECT_EQ(json::string_member(v, "s")->size(), 4u);
  EXPECT_EQ(json::bool_member(v, "b"), true);
  EXPECT_EQ(json::int_member(v, "i"), -5);
  EXPECT_EQ(json::uint_member(v, "u"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::uint_member(v, "z"), 0u);
  EXPECT_EQ(json::number_member(v, "d"), 1.5);
  EXPECT_EQ(json::number_member(v, "i"), -5.0);
  EXPECT_NE(json::object_member(v, "o"), nullptr);
  EXPECT_NE(json::array_member(v, "a"), nullptr);
  // A null member is present, so the untyped lookup finds it, although the typed ones below treat
  // it as absent.
  EXPECT_NE(json::member(v, "n"), nullptr);

  // Each key is tried with the accessors of other kinds; the conditions skip the pairs that match.
  // "missing" matches no condition, so it goes through all of them.
  for (const char* key : {"s", "b", "i", "u", "d", "n", "o", "a", "missing"}) {
    const std::string k = key;
    if (k != "s") EXPECT_FALSE(json::text_member(v, key)) << key;
    if (k != "s") EXPECT_EQ(json::text_or_empty(v, key), "") << key;
    if (k != "s") EXPECT_EQ(json::string_member(v, key), nullptr) << key;
    if (k != "b") EXPECT_FALSE(json::bool_member(v, key)) << key;
    if (k != "i") EXPECT_FALSE(json::int_member(v, key)) << key;
    // "i" is left out here because its case, a negative integer, has its own check below.
    if (k != "u" && k != "i") EXPECT_FALSE(json::uint_member(v, key)) << key;
    if (k != "i" && k != "u" && k != "d") EXPECT_FALSE(json::number_member(v, key)) << key;
    if (k != "o") EXPECT_EQ(json::object_member(v, key), nullptr) << key;
    if (k != "a") EXPECT_EQ(json::array_member(v, key), nullptr) << key;
  }
  EXPECT_FALSE(json::int_member(v, "u"));   // beyond int64
  EXPECT_FALSE(json::uint_member(v, "i"));  // negative
  EXPECT_FALSE(json::int_member(v, "d"));   // a fraction is no integer
  // Even a whole double is refused: the stored kind decides, not the value.
  EXPECT_FALSE(json::as_int(json::value(2.0)));

  // Not an object at all.
  for (const json::value& other :
       {json::value(nullptr), json::value("s"), json::value(json::array{1})})
    EXPECT_EQ(json::member(other, "s"), nullptr);

  // A copy, because `v` is const and the lookup that allows writing needs a value that can be
  // changed. The pointer it returns refers to the member itself, so the assignment shows up in the
  // next lookup.
  json::value editable = v;
  *json::member(editable, "i") = 7;
  EXPECT_EQ(json::int_member(editable, "i"), 7);
}

TEST(JsonEqual, ComparesByValueWithinTheDepthLimit) {
  const auto a = base::parse(R"({"x":[1,2.0,{"y":null}],"z":"t"})");
  const auto b = base::parse(R"({"z":"t","x":[1.0,2,{"y":null}]})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(json::equal(*a, *b));  // member order and number kinds do not matter
  // Null is not equal to 0, and in the next check a missing "z" makes the objects differ.
  EXPECT_FALSE(json::equal(*a, *base::parse(R"({"x":[1,2,{"y":0}],"z":"t"})")));
  EXPECT_FALSE(json::equal(*a, *base::parse(R"({"x":[1,2,{"y":null}]})")));
  EXPECT_TRUE(json::equal(json::value(std::uint64_t{5}), json::value(std::int64_t{5})));
  // These two have the same 64 bits, so equality must take the sign into account and not compare
  // raw storage.
  EXPECT_FALSE(json::equal(json::value(std::uint64_t{18446744073709551615u}),
                           json::value(std::int64_t{-1})));
  // NaN is unequal even to itself, as in ordinary double comparison.
  EXPECT_FALSE(json::equal(json::value(std::nan("")), json::value(std::nan(""))));

  EXPECT_TRUE(json::equal(nested_value(base::kMaxDepth), nested_value(base::kMaxDepth)));
  // Two identical values compare unequal one level past the limit, so a false result doesn't prove
  // that the contents differ.
  EXPECT_FALSE(json::equal(nested_value(base::kMaxDepth + 1), nested_value(base::kMaxDepth + 1)));
}

}  // namespace

}  // namespace base
