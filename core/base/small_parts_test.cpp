/*
 * Pins down three small helpers with fixed tables: the name-based UUID, the UTF-8 functions and
 * the decimal readers. Each table row carries its input and the expected results, and one loop
 * runs a row through several functions, so they are checked against the same text. The failure
 * messages name the row's text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/decimal.h"
#include "core/base/offline_uuid.h"
#include "core/base/utf8.h"

namespace base {

TEST(OfflineUuid, MatchesTheGamesNameBasedUuid) {
  // Values the game's own UUID.nameUUIDFromBytes gives for "OfflinePlayer:<name>".
  EXPECT_EQ(base::offline_uuid("Notch"), "b50ad385829d3141a2167e7d7539ba7f");
  EXPECT_EQ(base::offline_uuid("Player"), "a01e3843e5213998958af459800e4d11");
  // The name is hashed as written, so a change of case gives another player's UUID.
  EXPECT_NE(base::offline_uuid("notch"), base::offline_uuid("Notch"));
  for (const char* name : {"a", "Steve_01", "名字"}) {
    auto uuid = base::offline_uuid(name);
    ASSERT_EQ(uuid.size(), 32u);
    // The form without hyphens has 32 hex digits, and the thirteenth holds the version, 3 for
    // name-based MD5.
    EXPECT_EQ(uuid[12], '3') << name;
  }
}

TEST(Utf8, CountsCutsAndTrimsByScalarValues) {
  // Lengths count scalar values, not bytes: the four-byte emoji and "!" make 2. The row with the
  // ideographic space has 7: that space, a plain one, a, a no-break space, b, a tab and a
  // paragraph separator. Trimming takes Unicode spaces off both ends but keeps the one between a
  // and b. Literals are split before the b because it would otherwise be read as a further hex
  // digit of the escape.
  struct Case {
    std::string text;
    std::size_t length;
    std::string first_two;
    std::string trimmed;
  } cases[] = {
      {"abc", 3, "ab", "abc"},
      {"名字x", 3, "名字", "名字x"},
      {"\xF0\x9F\x98\x80!", 2, "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      // Invalid bytes count one at a time, even where the lossy form joins them.
      {"\xE4\xBD", 2, "\xE4\xBD", "\xE4\xBD"},
      {"\xE3\x80\x80 a\xC2\xA0"
       "b\t\xE2\x80\xA9",
       7, "\xE3\x80\x80 ",
       "a\xC2\xA0"
       "b"},
      {" \t\n", 3, " \t", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::utf8::length(c.text), c.length) << c.text;
    EXPECT_EQ(base::utf8::take(c.text, 2), c.first_two) << c.text;
    EXPECT_EQ(base::utf8::trim(c.text), c.trimmed) << c.text;
  }
  // The position moves by the bytes used: the stray continuation byte takes one and reads as
  // U+FFFD, then C3 A9 takes two and reads as é, which ends at 3.
  std::size_t position = 0;
  EXPECT_EQ(base::utf8::next("\x80\xC3\xA9", position), U'\uFFFD');
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(base::utf8::next("\x80\xC3\xA9", position), U'\u00E9');
  EXPECT_EQ(position, 3u);
  // The lossy form makes one replacement character of the two bytes of a cut-off sequence, which
  // the table above counts as 2.
  EXPECT_EQ(base::utf8::lossy("\xE4\xBD"), "\xEF\xBF\xBD");
}

// Beyond ASCII and one-to-one: the Turkish capital with a dot grows into two
// scalar values, the final sigma stays a plain sigma outside a word context.
TEST(Utf8, LowerCasesEveryScript) {
  // Lowering also repairs the text: the invalid byte FF comes out as the replacement character,
  // and the letter after it is still lowered.
  const std::pair<std::string, std::string> cases[] = {
      {"Fabric API", "fabric api"},
      {"ÄÖÜ Ωmega", "äöü ωmega"},
      {"\xC4\xB0", "i\xCC\x87"},
      {"ＳＯＤＩＵＭ", "ｓｏｄｉｕｍ"},
      {"中文 Mod", "中文 mod"},
      {"a\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
      {"", ""},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(base::utf8::lower(text), lowered) << text;
}

}  // namespace base

// The one reading of decimal numbers: the whole text, one sign at most, the
// type's range, and nothing a hand-written loop used to let through.
TEST(Decimal, ReadsWholeTextsWithinTheType) {
  // One text, three readings: digits alone as 16 bits, then with an optional sign as unsigned 16
  // bits and as signed 32 bits. An empty optional means the text is refused.
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> digits;
    std::optional<std::uint16_t> unsigned_decimal;
    std::optional<std::int32_t> signed_decimal;
  };
  // The rows sit on the edges: 65535 fits 16 bits and 65536 only the signed 32, whose range takes
  // -2147483648 but not 2147483648. "+7" is refused as digits yet read as a decimal, and "-7"
  // needs the signed type. Leading zeros are accepted, so "00080" is 80.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"00080", 80, 80, 80},
      {"65535", 65535, 65535, 65535},
      {"65536", std::nullopt, std::nullopt, 65536},
      {"+7", std::nullopt, 7, 7},
      {"-7", std::nullopt, std::nullopt, -7},
      {"-2147483648", std::nullopt, std::nullopt, INT32_MIN},
      {"2147483648", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt, std::nullopt},
      {"-+1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base::parse_digits<std::uint16_t>(c.text), c.digits);
    EXPECT_EQ(base::parse_decimal<std::uint16_t>(c.text), c.unsigned_decimal);
    EXPECT_EQ(base::parse_decimal<std::int32_t>(c.text), c.signed_decimal);
  }
}
