/*
 * Checks the redaction functions with tables of texts and expected results, with texts long enough
 * to place the 18,000-character cut exactly, and with random texts whose results Python works out.
 * The first table goes through both redact_receipt and redact_credentials, which differ only in
 * the cut. The tests share nothing but the marker string, so their order doesn't matter; the last
 * one needs a Python interpreter.
 */
#include "core/assistant/automation/credential_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "tests/support/python_script.h"
#include "tests/support/temp_dir.h"

namespace assistant::automation {

namespace {

// A std::string rather than the header's string_view, so that it can be joined to literals with +.
const std::string R(assistant::automation::kRedactedCredential);

TEST(CredentialRedaction, ReplacesEachShapeOfSecretAndKeepsTheRest) {
  struct Case {
    std::string text, redacted;
  };
  // The pairs sit on the edges of the patterns. Twelve characters after sk- make a key, eleven do
  // not. No word boundary is asked for, so a match can begin inside tasksk- or MYSESSIONID. In
  // "authorization=Bearer, rest" no blank follows Bearer, so the assignment pattern takes it as a
  // plain value and stops at the comma. A JSON value without an opening quote, such as 5, matches
  // nothing.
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
      {R"({"Authorization": "Bearer abc.DEF-1"})", R"({"Authorization": ")" + R + R"("})"},
      {"Cookie: MYSESSIONID=abc123; path=/", "Cookie: MY" + R + "; path=/"},
      {"t eyJ" + std::string(20, 'a') + ".b.c end", "t " + R + " end"},
      {"t eyJ" + std::string(19, 'a') + ".b.c end", "t eyJ" + std::string(19, 'a') + ".b.c end"},
      // A marker left by one pass is never matched by a later one.
      {"authorization=Bearer", R},
      // A header's bearer token goes with its key word, as one marker.
      {"Authorization: Bearer abc.def-1 next", R + " next"},
      {"AUTHORIZATION:\tbearer  x", R},
      {"authorization=Bearer, rest", R + ", rest"},
      // A JSON member named after a credential keeps its name and quotes.
      {R"({"password":"plain"})", R"({"password":")" + R + R"("})"},
      {R"({"Access_Token" : "a \"quoted\" b", "n": 1})",
       R"({"Access_Token" : ")" + R + R"(", "n": 1})"},
      {R"({"password": 5, "user": "x"})", R"({"password": 5, "user": "x"})"},
      {R"({"passwords":"plain"})", R"({"passwords":"plain"})"},
  };
  // These texts are far below the limit, so redact_receipt has its cut at the end of the text and
  // must move it along: left at the old offset, it would shorten any result that grew.
  for (const auto& c : cases) {
    EXPECT_EQ(assistant::automation::redact_receipt(c.text), c.redacted) << c.text;
    EXPECT_EQ(assistant::automation::redact_credentials(c.text), c.redacted) << c.text;
  }
}

TEST(CredentialRedaction, ValuesAreRedactedOneTextAtATimeAndNamesKept) {
  // The member name password=a would itself match the assignment pattern, which proves that names
  // are left alone.
  const json::value value = {{"password=a", {"Bearer abc.def", 7, nullptr}},
                             {"b", {{"c", R"(x "password": "y")"}}}};
  const json::value expected = {{"password=a", {R, 7, nullptr}},
                                {"b", {{"c", "x \"password\": \"" + R + "\""}}}};
  EXPECT_EQ(redact_values(value), expected);
}

TEST(CredentialRedaction, CutsToEighteenThousandCharactersNotBytes) {
  EXPECT_EQ(assistant::automation::redact_receipt(std::string(20000, 'a')),
            std::string(18000, 'a'));
  EXPECT_EQ(assistant::automation::redact_receipt(std::string(18000, 'a')),
            std::string(18000, 'a'));
  std::string chinese;
  // Each of these characters takes three bytes, so a limit counted in bytes would keep only a
  // third of the expected text.
  for (int i = 0; i < 18000; ++i) chinese += "字";
  EXPECT_EQ(assistant::automation::redact_receipt(chinese + "多"), chinese);
  // The output may grow past the limit through the markers.
  std::string keys;
  for (int i = 0; i < 1200; ++i) keys += "sk-abcdefghijkl";
  EXPECT_EQ(assistant::automation::redact_receipt(keys), R);  // one run of key characters
  std::string spaced;
  // 1,125 pieces of 16 characters make exactly 18,000. Each 15-character key becomes the
  // 21-character marker and keeps its space, which gives 1,125 * 22 = 24,750.
  for (int i = 0; i < 1125; ++i) spaced += "sk-abcdefghijkl ";
  EXPECT_GT(assistant::automation::redact_receipt(spaced).size(), 18000u);
  // Without the cut nothing is dropped.
  EXPECT_EQ(assistant::automation::redact_credentials(std::string(20000, 'a') + "sk-abcdefghijkl"),
            std::string(20000, 'a') + R);
}

TEST(CredentialRedaction, ASecretAcrossTheCutIsReplacedWhole) {
  struct Case {
    std::string secret;
    std::size_t inside;  // characters of it before the cut
  };
  const std::string jwt = "eyJ" + std::string(30, 'h') + "." + std::string(40, 'p') + ".sig";
  const std::vector<Case> cases = {
      {"sk-" + std::string(40, 'k'), 5},
      {"sk-" + std::string(40, 'k'), 20},
      {"password=" + std::string(30, 'v'), 4},  // the cut inside the key word
      {"Bearer " + std::string(30, 't'), 9},
      {jwt, 10},
      {jwt, 50},  // the cut in the second segment
      {"Authorization: Bearer " + std::string(20, 't'), 16},
  };
  for (const auto& c : cases) {
    // Both prefixes are 18000 - inside characters long, so the cut lands that far into the secret.
    // In the second one, bytes and characters differ, which would expose a cut offset that mixes
    // up the two.
    for (const std::string& before : {std::string(18000 - c.inside, 'a'), [&] {
                                        std::string cjk;
                                        for (std::size_t i = 0; i + c.inside < 17999; ++i)
                                          cjk += "字";
                                        return cjk + "\xE3\x80\x80";  // an ideographic space
                                      }()}) {
      const std::string text = before + c.secret + " and more after";
      // Nothing may follow the marker, because a match across the cut moves the cut to the end of
      // its replacement.
      EXPECT_EQ(assistant::automation::redact_receipt(text), before + R)
          << c.secret << " at " << c.inside;
    }
  }
  // A secret that starts right at the cut is dropped with the rest, and one
  // ending right at it is replaced as usual.
  const std::string at_cut = std::string(18000, 'a') + "sk-" + std::string(20, 'k');
  EXPECT_EQ(assistant::automation::redact_receipt(at_cut), std::string(18000, 'a'));
  // 17,977 + 1 + 3 + 18 = 17,999 characters come before "tail", whose letters are key characters
  // too, so the match runs on to the end of the text.
  const std::string ends_at_cut =
      std::string(18000 - 23, 'a') + " sk-" + std::string(18, 'k') + "tail";
  EXPECT_EQ(assistant::automation::redact_receipt(ends_at_cut),
            std::string(18000 - 23, 'a') + " " + R);
}

// Python's `re` with the same five patterns is the oracle: random texts made
// of the patterns' pieces, Unicode blanks and CJK must come back alike.
TEST(CredentialRedaction, AgreesWithPythonsRegularExpressionsOnRandomTexts) {
  test_support::TempDir dir;
  const auto out = dir.path() / "cases.json";
  // The raw string is closed and reopened to insert the output path. Each Python pass works on the
  // result of the one before, in the order of passes(), and the fixed seed makes a failure
  // repeatable. In both engines the dot leaves out the newline, which matters for a backslash
  // before a line break.
  ASSERT_TRUE(test_support::run_python(R"PY(
import json, random, re
KW = "--accessToken|access_token|refresh_token|client_token|authorization|password|passwd|sessionid"
TOKEN = "[A-Za-z0-9._~+/=-]+"
M = "[REDACTED_CREDENTIAL]"
passes = [
    (re.compile(r"sk-[A-Za-z0-9_-]{12,}"), lambda m: M),
    (re.compile(r"(?i)(?:" + KW + r")[\s:=]+(?:bearer\s+" + TOKEN + r"|[^\s,;]+)"), lambda m: M),
    (re.compile(r"(?i)Bearer\s+" + TOKEN), lambda m: M),
    (re.compile(r"eyJ[A-Za-z0-9_-]{20,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+"), lambda m: M),
    (re.compile(r'(?i)("(?:' + KW + r')"\s*:\s*")(?:[^"\\]|\\.)*"'), lambda m: m.group(1) + M + '"'),
]
pieces = ["sk-", "SK-", "abcdefghijkl", "Z9_-", "password", "PassWd", "--accessToken",
          "Authorization", "sessionID", "Bearer", "bearer", "eyJ", "aaaaaaaaaaaaaaaaaaaa",
          ".", "=", ":", ";", ",", " ", "\t", "\u3000", "\u00a0", "\u2009", "\n", '"', '\\',
          "字", "多", "x", "1", "/", "+", "~", '"password"', '"Access_Token"', ": ", '"v"']
random.seed(20261219)
cases = []
for _ in range(3000):
    text = "".join(random.choice(pieces) for _ in range(random.randint(0, 40)))
    result = text
    for pattern, replace in passes:
        result = pattern.sub(replace, result)
    cases.append([text, result])
json.dump(cases, open(r")PY" + out.string() +
                                       R"PY(", "w"))
)PY"));
  const auto cases = base::parse(test_support::read_file(out));
  ASSERT_TRUE(cases && cases->is_array());
  // Counted so that a short or empty case list can't pass for agreement.
  std::size_t compared = 0;
  for (const json::value& c : cases->as_array()) {
    const std::string text(c.as_array().at(0).as_string());
    const std::string expected(c.as_array().at(1).as_string());
    ASSERT_EQ(assistant::automation::redact_credentials(text), expected) << text;
    ++compared;
  }
  EXPECT_EQ(compared, 3000u);
}

}  // namespace

}  // namespace assistant::automation
