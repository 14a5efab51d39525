/*
 * Checks which room texts and invitation codes are taken, what they are turned into and which
 * sentence refuses the others. Invitations are built from raw JSON by code_of, so payloads that
 * encode_code would not write can be tried as well. Time is always passed in, which keeps the
 * expiry limits exact to the second.
 */
#include "core/multiplayer/terracotta_codes.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "tests/support/error_text.h"

namespace multiplayer::terracotta {
namespace {

using test_support::error_text;

// A fixed clock lets expiries be written out inside JSON literals: 1800000060 is a minute ahead,
// and 1800028800 is the full eight hours.
constexpr std::uint64_t kNow = 1'800'000'000;

std::string code_of(std::string_view json) {
  return std::string(kCodePrefix) + base::encode_url(json);
}

// One column holds either the normalised room or the refusal, as normalize_room gives back one or
// the other. "pqr6" and "pqrs" differ only in the last digit, 6 against 26, which leave different
// remainders by 7, so only one of them can pass.
TEST(TerracottaRooms, NormalisedAndCheckedFromTheLastCharacterBack) {
  struct Case {
    std::string text;
    std::string normalised;  // or the refusal
  };
  const std::vector<Case> cases = {
      {"U/7KQ2-XW9M-4TZP-HB32", "U/7KQ2-XW9M-4TZP-HB32"},
      {"  u/abcd-efgh-jkio-pqr6\n", "U/ABCD-EFGH-JK10-PQR6"},  // I and O read as 1 and 0
      {"u/abcd-efgh-jkio-pqrs", std::string(kRoomChecksum)},
      {"U/0000-0000-0000-0000", "U/0000-0000-0000-0000"},
      {"U/7KQ2-XW9M-4TZP-HB3", std::string(kRoomShape)},
      {"X/7KQ2-XW9M-4TZP-HB32", std::string(kRoomShape)},
      {"U/7KQ2XXW9M-4TZP-HB32", std::string(kRoomSeparators)},
      {"U/7KQ2-XW9M-4TZP-HB3_", std::string(kRoomCharacters)},
      // The backward walk meets the bad character before the bad separator.
      {"U/7KQ2XXW9M-4TZP-HB3_", std::string(kRoomCharacters)},
  };
  for (const auto& c : cases) {
    const auto room = normalize_room(c.text);
    EXPECT_EQ(room ? *room : room.error(), c.normalised) << c.text;
  }
}

// Recognition looks no further than the start, so "U/" alone is accepted although normalize_room
// would refuse it. Case matters for "VLT1-" but not for the U.
TEST(TerracottaRooms, CodesAreRecognisedByTheirPrefixAlone) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"VLT1-", true}, {"  VLT1-abc", true}, {"vlt1-abc", false}, {" u/anything", true},
      {"U/", true},    {"VL1-abc", false},   {"", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(accepts_code(text), accepted) << text;
}

TEST(TerracottaCodes, AHostsCodeCarriesItsRoomVersionAndExpiry) {
  const auto code = encode_code("u/7kq2-xw9m-4tzp-hb32", "1.20.1", kNow + kCodeValidity);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, code_of(R"({"v":1,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800028800,)"
                           R"("version":"1.20.1"})"));
  // The added blanks show that decoding trims the text before looking for the prefix.
  const auto invite = decode_code(" " + *code + " ", kNow);
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->room, "U/7KQ2-XW9M-4TZP-HB32");
  EXPECT_EQ(invite->expires, kNow + kCodeValidity);
  EXPECT_EQ(invite->version, "1.20.1");
  EXPECT_EQ(error_text(encode_code("U/1", "1.20.1", kNow)), kRoomShape);
}

TEST(TerracottaCodes, ABareRoomGetsEightHoursAndNoVersion) {
  const auto invite = decode_code("u/7kq2-xw9m-4tzp-hb32", kNow);
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->room, "U/7KQ2-XW9M-4TZP-HB32");
  EXPECT_EQ(invite->expires, kNow + 28800);
  EXPECT_FALSE(invite->version);
}

TEST(TerracottaCodes, PayloadsOutsideTheRecordAreRefused) {
  const std::string room = R"("U/7KQ2-XW9M-4TZP-HB32")";
  // The version is inserted as raw JSON, so callers bring their own quotes.
  auto record = [&](std::uint64_t expires, std::string_view version = "\"1.20.1\"") {
    return code_of(R"({"v":1,"room":)" + room + R"(,"expires":)" + std::to_string(expires) +
                   R"(,"version":)" + std::string(version) + "}");
  };
  // An empty refusal means that the code is accepted. The rows sit on the limits: 29100 seconds
  // ahead passes and 29101 does not, 81 characters is one too many for a version, and 5 bytes of
  // prefix plus 2044 make 2049, one over the limit.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {record(kNow + 29100), ""},
      {record(kNow + 29101), kCodeExpired},
      {record(kNow), kCodeExpired},
      {record(kNow + 60, "\"\""), kCodeExpired},
      {record(kNow + 60, "\"" + std::string(81, '1') + "\""), kCodeExpired},
      {code_of(R"([1,"U/7KQ2-XW9M-4TZP-HB32",1800000060,"1.20.1"])"), ""},
      {code_of(R"([1,"U/7KQ2-XW9M-4TZP-HB32",1800000060])"), kCodeContent},
      {code_of(R"({"v":2,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800000060,"version":"1"})"),
       kCodeExpired},
      {code_of(R"({"v":1,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800000060,"version":"1",)"
               R"("x":0})"),
       kCodeContent},
      {code_of(R"({"v":1,"v":1,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800000060})"),
       kCodeContent},
      {code_of(R"({"v":1,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":-5,"version":"1"})"),
       kCodeContent},
      {code_of(R"({"v":256,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800000060,"version":"1"})"),
       kCodeContent},
      {code_of(R"({"v":1,"room":"U/7KQ2-XW9M-4TZP-HB33","expires":1800000060,"version":"1"})"),
       kRoomChecksum},
      {code_of(R"({"v":1,"room":"U/7KQ2-XW9M-4TZP-HB32","expires":1800000060,"version":"1"} x)"),
       kCodeContent},
      {"VLT1-***", kCodeEncoding},
      {"VLT1-" + std::string(2044, 'A'), kCodeTooLong},
  };
  for (const auto& [code, refusal] : cases)
    EXPECT_EQ(error_text(decode_code(code, kNow)), refusal) << code;
}

}  // namespace
}  // namespace multiplayer::terracotta
