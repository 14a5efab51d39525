// The host's checks of a Touch Bar update, before the library is touched,
// and a library that cannot be loaded.

#include "host/window/touch_bar_binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace window {

namespace {

// Repeats the whole piece, not single bytes: "字" is three bytes in UTF-8, so 24 of them make 72
// bytes but 24 characters, which tells a limit in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Update fails in each case here, and the error tells how far it got: five buttons end in the
// loader's message naming the path, six in the count refusal.
TEST(TouchBarBinding, CountsAndLengthsAreCheckedBeforeTheLibrary) {
  // No library exists at this path: a check that passes reaches the loader.
  window::set_library_path("/nonexistent/libkestrove_touchbar.so");
  // Not called in this test, because binding fails before Update asks for the window.
  auto window = [] { return static_cast<void*>(nullptr); };
  Button plain{.Action = "launch", .Label = "启动", .Enabled = true, .Primary = true, .Token = "t"};
  auto with = [&](std::string label, std::string token) {
    Button b = plain;
    b.Label = std::move(label);
    b.Token = std::move(token);
    return std::vector<Button>{b};
  };
  struct Case {
    const char* what;
    std::vector<Button> buttons;
    std::string refusal;  // empty: passes the checks
  } cases[] = {
      {"none", {}, std::string(window::kCountInvalid)},
      {"six", std::vector<Button>(6, plain), std::string(window::kCountInvalid)},
      {"five", std::vector<Button>(5, plain), ""},
      {"24 Chinese characters", with(repeat("字", 24), ""), ""},
      {"25 Chinese characters", with(repeat("字", 25), ""), std::string(window::kTooLong)},
      {"token of 180 bytes", with("x", std::string(180, 't')), ""},
      {"token of 181 bytes", with("x", std::string(181, 't')), std::string(window::kTooLong)},
  };
  for (const Case& c : cases) {
    auto result = window::Update(window, c.buttons);
    ASSERT_FALSE(result) << c.what;
    if (c.refusal.empty())
      EXPECT_NE(result.error().find("/nonexistent/libkestrove_touchbar.so"), std::string::npos)
          << c.what << ": " << result.error();
    else
      EXPECT_EQ(result.error(), c.refusal) << c.what;
  }
  // Three cases got as far as the loader, and a failed load must leave no library bound.
  EXPECT_EQ(window::bound_library(), nullptr);
}

// The second button leaves out "enabled", which must read as false instead of failing the list.
TEST(TouchBarBinding, ButtonsAreReadFromThePagesList) {
  json::value list = json::array{
      json::object{{"action", "launch"}, {"label", "启动"}, {"enabled", true}, {"token", "a"}},
      json::object{{"action", "log"}, {"label", "日志"}}};
  auto buttons = window::buttons_from(list);
  ASSERT_TRUE(buttons) << buttons.error();
  ASSERT_EQ(buttons->size(), 2u);
  EXPECT_TRUE((*buttons)[0].Enabled);
  EXPECT_EQ((*buttons)[0].Token, "a");
  EXPECT_FALSE((*buttons)[1].Enabled);
  // A label of 5 has the wrong type and a bare string is no list; both must be refused, not read
  // as empty.
  EXPECT_FALSE(window::buttons_from(json::array{json::object{{"label", 5}}}));
  EXPECT_FALSE(window::buttons_from(json::string("buttons")));
}

}  // namespace

}  // namespace window
