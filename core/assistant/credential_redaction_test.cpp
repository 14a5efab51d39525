/*
 * Pins down what redact_receipt replaces, what it leaves alone and where it cuts. The first test
 * compares whole outputs for short texts, the second works around the 18,000 character limit.
 */
#include "core/assistant/credential_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace assistant {

namespace {

const std::string R(assistant::kRedactedCredential);

TEST(CredentialRedaction, ReplacesEachShapeOfSecretAndKeepsTheRest) {
  struct Case {
    std::string text, redacted;
  };
  // Some rows stand on both sides of a length limit: "sk-" followed by twelve key characters is
  // replaced and by eleven is kept, "eyJ" followed by twenty is replaced and by nineteen is kept.
  const std::vector<Case> cases = {
      {"", ""},
      {"key sk-abcdefghijkl done", "key " + R + " done"},
      {"key sk-abcdefghijk done", "key sk-abcdefghijk done"},
      {"SK-ABCDEFGHIJKLMNOPQRSTUV", "SK-ABCDEFGHIJKLMNOPQRSTUV"},
      {"tasksk-abcdefghijkl_-x!", "task" + R + "!"},
      {"java --username Steve --accessToken abc.def --version 1.20",
       "java --username Steve " + R + " --version 1.20"},
      {"Password=hunter2;next=1", R + ";next=1"},
      {"refresh_token: one two", R + " two"},
      {"passwd\xE3\x80\x80secret rest", R + " rest"},  // ideographic space separates too
      {R"({"password":"plain"})", R"({"password":"plain"})"},
      {R"({"Authorization": "Bearer abc.DEF-1"})", R"({"Authorization": ")" + R + R"("})"},
      {"Cookie: MYSESSIONID=abc123; path=/", "Cookie: MY" + R + "; path=/"},
      {"t eyJ" + std::string(20, 'a') + ".b.c end", "t " + R + " end"},
      {"t eyJ" + std::string(19, 'a') + ".b.c end", "t eyJ" + std::string(19, 'a') + ".b.c end"},
      // A marker left by one pass is never matched by a later one.
      {"authorization=Bearer", R},
  };
  for (const auto& c : cases) EXPECT_EQ(assistant::redact_receipt(c.text), c.redacted) << c.text;
}

TEST(CredentialRedaction, CutsToEighteenThousandCharactersNotBytes) {
  EXPECT_EQ(assistant::redact_receipt(std::string(20000, 'a')), std::string(18000, 'a'));
  EXPECT_EQ(assistant::redact_receipt(std::string(18000, 'a')), std::string(18000, 'a'));
  // 18,000 characters of three bytes each are 54,000 bytes, yet only the one added character is
  // dropped.
  std::string chinese;
  for (int i = 0; i < 18000; ++i) chinese += "字";
  EXPECT_EQ(assistant::redact_receipt(chinese + "多"), chinese);
  // The output may grow past the limit through the markers.
  std::string keys;
  // 1200 keys of 15 characters are exactly 18,000, so nothing is cut before the match.
  for (int i = 0; i < 1200; ++i) keys += "sk-abcdefghijkl";
  EXPECT_EQ(assistant::redact_receipt(keys), R);  // one run of key characters
  std::string spaced;
  // 1125 times 16 characters is 18,000 again, but each key becomes a 21-character marker, which
  // gives 24,750.
  for (int i = 0; i < 1125; ++i) spaced += "sk-abcdefghijkl ";
  EXPECT_GT(assistant::redact_receipt(spaced).size(), 18000u);
}

}  // namespace

}  // namespace assistant
