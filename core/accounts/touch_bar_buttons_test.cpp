// The legacy window's Touch Bar buttons: what the reader takes, the checks
// and their order, the list text, and which presses become events.

#include "core/accounts/touch_bar_buttons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace accounts::touch_bar {

namespace {

// The string constructor that takes a count repeats a single char, while 字 takes three bytes in
// UTF-8, so whole pieces are appended.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The rows cover both forms, with and without a token, and one list mixes array buttons of four
// and five values. Refusals are matched by a part of the detail, so wording around that part can
// change without breaking the test.
TEST(TouchBarButtons, TheReaderTakesObjectsAndArraysOfTheFourMembersAndAToken) {
  struct Case {
    const char* text;
    std::string refusal;  // a part of the detail; empty: read
  } cases[] = {
      {R"([{"action":"launch","label":"启动","enabled":true,"primary":false,"token":"t"}])", ""},
      {R"([{"action":"ai","label":"a","enabled":false,"primary":true}])", ""},
      {R"([["cloud","云",true,false],["skins","皮肤",false,false,"k"]])", ""},
      {R"([{"action":"ai","label":"a","enabled":false}])", "missing member \"primary\""},
      {R"([{"action":"ai","label":"a","enabled":false,"primary":true,"extra":1}])",
       "unknown member \"extra\""},
      {R"([{"action":"ai","label":"a","enabled":false,"primary":true,"label":"b"}])",
       "duplicate member \"label\""},
      {R"([{"action":"log","label":"a","enabled":false,"primary":true}])",
       "unknown action \"log\""},
      {R"([{"action":"ai","label":"a","enabled":null,"primary":true}])",
       "\"enabled\": expected a boolean"},
      {R"([{"action":"ai","label":"a","enabled":true,"primary":true,"token":5}])",
       "\"token\": expected a string"},
      {R"([["ai","a",true]])", "expected 4 or 5 values"},
      {R"({"action":"ai"})", "expected a list of buttons"},
      {R"([5])", "expected a button object or array"},
  };
  for (const Case& c : cases) {
    // The explicit view selects the overload that parses text, so the strict parser is exercised
    // along with the member checks.
    Result<std::vector<Button>> read = read_buttons(std::string_view(c.text));
    if (c.refusal.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // Must be an ASSERT: the next line calls error(), which is valid only when the read failed.
      // The streamed error() in the branch above is evaluated only on failure, for the same
      // reason.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << c.text << ": " << read.error();
    }
  }
  // Four values are accepted and the token must come out empty rather than be refused.
  Result<std::vector<Button>> tokenless =
      read_buttons(std::string_view(R"([["installed-launch","x",true,false]])"));
  ASSERT_TRUE(tokenless);
  EXPECT_EQ((*tokenless)[0].token, "");
  EXPECT_EQ(kActions.size(), 26u);
}

TEST(TouchBarButtons, TheChecksRunInOrderAndTheListKeepsWhatWasSent) {
  // A button that passes the checks, its token left empty. Six copies are therefore refused for
  // their count alone, while five pass.
  Button plain{.action = "launch", .label = "启动", .enabled = true, .primary = false};
  // Gives a list of one button that differs from `plain` in label and token only, so a refusal
  // points at the text under test.
  auto with = [&](std::string label, std::string token = "") {
    Button b = plain;
    b.label = std::move(label);
    b.token = std::move(token);
    return std::vector<Button>{b};
  };
  // The window and count rows show the order: a wrong window with no buttons breaks two rules and
  // must report the window. The limits are tried on both sides. 24 times 字 is 72 bytes and passes,
  // which shows that labels are counted in characters, while tokens pass at 4096 bytes and fail at
  // 4097. The bytes C2 85 encode U+0085, a control that is found only by decoding.
  struct Case {
    const char* what;
    std::string window;
    std::vector<Button> buttons;
    std::string_view refusal;  // empty: passes
  } cases[] = {
      {"another window", "settings", with("x"), kNotThisWindow},
      {"another window and no buttons", "other", {}, kNotThisWindow},
      {"no buttons", "main", {}, kCountInvalid},
      {"six buttons", "main", std::vector<Button>(6, plain), kCountInvalid},
      {"five buttons", "main", std::vector<Button>(5, plain), ""},
      {"24 Chinese characters", "main", with(repeat("字", 24)), ""},
      {"25 Chinese characters", "main", with(repeat("字", 25)), kButtonInvalid},
      {"only blanks", "main", with("   "), kButtonInvalid},
      {"surrounding blanks", "main", with(" 启动 "), ""},
      {"a line break", "main", with("启\n动"), kButtonInvalid},
      {"a C1 control", "main", with("启\xc2\x85动"), kButtonInvalid},
      {"token of 4096 bytes", "main", with("x", std::string(4096, 't')), ""},
      {"token of 4097 bytes", "main", with("x", std::string(4097, 't')), kButtonInvalid},
      {"token with a DEL", "main", with("x", "a\x7f"), kButtonInvalid},
  };
  for (const Case& c : cases) {
    Result<std::string> list = checked_list(c.window, c.buttons);
    if (c.refusal.empty())
      EXPECT_TRUE(list) << c.what << ": " << list.error();
    else
      EXPECT_EQ(list, std::unexpected(std::string(c.refusal))) << c.what;
  }
  // The first label must keep its surrounding blanks in the output. The second button leaves
  // `enabled` out, so its default of false has to appear in the text.
  std::vector<Button> two = with(" 启动 ");
  two.push_back(Button{.action = "cloud", .label = "云", .primary = true, .token = "k"});
  EXPECT_EQ(checked_list("main", two),
            R"([{"action":"launch","label":" 启动 ","enabled":true,"primary":false,"token":""},)"
            R"({"action":"cloud","label":"云","enabled":false,"primary":true,"token":"k"}])");
}

TEST(TouchBarButtons, PressesAreDroppedUnlessTheyAndTheProgramAreFit) {
  // The state in which a sound message is emitted; rows that use it test the message alone.
  PressState ready{.app_set = true, .exiting = false, .main_window = true};
  // Kept in a named string because the table stores its c_str(), which must stay valid until the
  // loop has run.
  std::string long_token = R"({"action":"ai","token":")" + std::string(4097, 't') + R"("})";
  struct Case {
    const char* what;
    const char* message;
    PressState state;
    bool emitted;
  } cases[] = {
      {"a press", R"({"action":"launch","token":"inst"})", ready, true},
      {"an empty token", R"({"action":"launch","token":""})", ready, true},
      {"no text", nullptr, ready, false},
      {"not UTF-8", "{\"action\":\"launch\",\"token\":\"\xff\"}", ready, false},
      {"not JSON", "{", ready, false},
      {"an unknown action", R"({"action":"log","token":""})", ready, false},
      {"no token", R"({"action":"launch"})", ready, false},
      {"a token that is not text", R"({"action":"launch","token":1})", ready, false},
      {"a token too long", long_token.c_str(), ready, false},
      {"a control in the token", R"({"action":"launch","token":"a\u0001"})", ready, false},
      {"before the first update",
       R"({"action":"launch","token":""})",
       {.app_set = false, .main_window = true},
       false},
      {"while exiting",
       R"({"action":"launch","token":""})",
       {.app_set = true, .exiting = true, .main_window = true},
       false},
      {"without the main window",
       R"({"action":"launch","token":""})",
       {.app_set = true, .main_window = false},
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(press_payload(c.message, c.state).has_value(), c.emitted) << c.what;
  // The extra member `n` must survive in its place, since the payload is the parsed message itself
  // and is not rebuilt from the members that were checked.
  EXPECT_EQ(json::compact_ordered(*press_payload(R"({"action":"ai","token":"","n":1})", ready)),
            R"({"action":"ai","token":"","n":1})");
}

}  // namespace

}  // namespace accounts::touch_bar
