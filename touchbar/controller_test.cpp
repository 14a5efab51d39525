// The controller over record-only windows: which lists it takes, the bar it
// builds from them and which presses it reports.

#include "touchbar/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "touchbar/fake_backend.h"

namespace touchbar {

namespace {

// A PressCallback is a plain function pointer and can capture nothing, so the messages are
// collected in this global. Each test that checks it must start with it empty.
std::vector<std::string> presses;
void heard(const char* message) {
  presses.emplace_back(message);
}
// The prefix shows which of the two callbacks received a press.
void other_callback(const char* message) {
  presses.emplace_back(std::string("other ") + message);
}

// The texts are pasted in without escaping, so they must not hold quotes or backslashes.
std::string button(const std::string& action, const std::string& label, bool enabled = true,
                   bool primary = false, const std::string& token = "t") {
  return R"({"action":")" + action + R"(","label":")" + label + R"(","enabled":)" +
         (enabled ? "true" : "false") + R"(,"primary":)" + (primary ? "true" : "false") +
         R"(,"token":")" + token + R"("})";
}

// Every button is enabled and has its index in its label and token, so a reported message tells
// which entry was pressed: list(2) carries the tokens t0 and t1.
std::string list(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? "," : "") +
           button("launch", "b" + std::to_string(i), true, false, "t" + std::to_string(i));
  return out + "]";
}

class TouchBarController : public ::testing::Test {
 protected:
  void SetUp() override { presses.clear(); }
  FakeBarBackend backend;
  // Declared after the backend, which it refers to, and so destroyed before it.
  BarControllers controllers{backend};
  FakeWindow window;
  void* handle() { return &window; }
  // Needs a controller for the window, as find gives null before the first accepted list. The
  // reference stays good across updates because the same controller is kept.
  const BarModel& model() { return controllers.find(handle())->model(); }
};

TEST_F(TouchBarController, RefusedListsChangeNothingAndMakeNoController) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no buttons", "[]"},
      {"six buttons", list(6)},
      {"not an array", R"({"action":"launch","label":"x"})"},
      {"not JSON", "[{"},
      {"not UTF-8", "[{\"action\":\"launch\",\"label\":\"\xff\"}]"},
      {"an element that is not an object", "[1]"},
      {"the second element without a label", "[" + button("ai", "a") + R"(,{"action":"ai"}])"},
      {"a label that is not text", R"([{"action":"ai","label":5}])"},
      {"enabled null", R"([{"action":"ai","label":"a","enabled":null}])"},
      {"primary a number", R"([{"action":"ai","label":"a","primary":1}])"},
      {"token a number", R"([{"action":"ai","label":"a","token":7}])"},
  };
  // Each of these is refused while the list is being read, before a controller would be made.
  for (const Case& c : cases) {
    EXPECT_EQ(controllers.update(handle(), c.text.c_str(), heard), 0) << c.what;
    EXPECT_EQ(controllers.find(handle()), nullptr) << c.what;
  }
  // The list itself is valid in these calls, so the refusal comes from the null argument, or from
  // the wrong thread further down.
  EXPECT_EQ(controllers.update(nullptr, list(1).c_str(), heard), 0);
  EXPECT_EQ(controllers.update(handle(), nullptr, heard), 0);
  EXPECT_EQ(controllers.update(handle(), list(1).c_str(), nullptr), 0);
  backend.main_thread = false;
  EXPECT_EQ(controllers.update(handle(), list(1).c_str(), heard), 0);
  EXPECT_EQ(controllers.find(handle()), nullptr);
  backend.main_thread = true;

  // After an accepted list, a refused one leaves bar, list and callback as they were.
  ASSERT_EQ(controllers.update(handle(), list(5).c_str(), heard), 1);
  std::string before = bar_json(model());
  // The same lists now come with another callback, so a refusal that still replaced it would show
  // in the press below.
  for (const Case& c : cases)
    EXPECT_EQ(controllers.update(handle(), c.text.c_str(), other_callback), 0) << c.what;
  EXPECT_EQ(bar_json(model()), before);
  EXPECT_EQ(controllers.find(handle())->recorded_text(), list(5));
  // The last button of the five-button list answers with t4 and without the "other" prefix, which
  // proves that both list and callback were kept.
  EXPECT_EQ(controllers.press(handle(), 4), 1);
  EXPECT_EQ(presses, (std::vector<std::string>{R"({"action":"launch","token":"t4"})"}));
}

TEST_F(TouchBarController, TheBarShowsEachButtonWithItsSymbolAccentAndPrincipal) {
  // Three cases in one list: a primary button with a known action, a disabled primary one with an
  // unknown action, and one with nothing but its action and label.
  std::string text = "[" + button("ai", "  助手 ", true, true) + "," +
                     button("no-such-action", "x", false, true) + "," +
                     R"({"action":"version-group","label":"版本"}])";
  ASSERT_EQ(controllers.update(handle(), text.c_str(), heard), 1);
  // Both primary buttons are accented, but the later one is the principal item although it is
  // disabled. The third has neither flag and shows as disabled without an accent.
  EXPECT_EQ(
      bar_json(model()),
      R"({"identifiers":["app.vantlock.launcher.touchbar.0","app.vantlock.launcher.touchbar.1",)"
      R"("app.vantlock.launcher.touchbar.2"],"principal":"app.vantlock.launcher.touchbar.1",)"
      R"("items":[{"identifier":"app.vantlock.launcher.touchbar.0","label":"  助手 ",)"
      R"("enabled":true,"accent":true,"symbol":"sparkles"},)"
      R"({"identifier":"app.vantlock.launcher.touchbar.1","label":"x","enabled":false,)"
      R"("accent":true,"symbol":"circle"},{"identifier":"app.vantlock.launcher.touchbar.2",)"
      R"("label":"版本","enabled":false,"accent":false,)"
      R"("symbol":"line.3.horizontal.decrease.circle"}],"made":3})");
  EXPECT_EQ(window.bar, &model());

  // A list without a primary button clears the principal item and the accents.
  ASSERT_EQ(controllers.update(handle(), list(3).c_str(), heard), 1);
  EXPECT_FALSE(model().principal);
  // This looks at the whole cache, which holds exactly the three items that the new list has just
  // rewritten.
  for (const auto& [identifier, item] : model().items) EXPECT_FALSE(item.accent) << identifier;
  EXPECT_EQ(model().bar_assignments, 1u);

  // Disabled buttons and buttons without a token.
  ASSERT_EQ(controllers.update(handle(), text.c_str(), heard), 1);
  // Button 1 is disabled by an explicit false, button 2 because it has no "enabled" member.
  EXPECT_EQ(controllers.press(handle(), 1), 0);
  EXPECT_EQ(controllers.press(handle(), 2), 0);
  std::string tokenless = R"([{"action":"cloud","label":"云","enabled":true}])";
  ASSERT_EQ(controllers.update(handle(), tokenless.c_str(), heard), 1);
  EXPECT_EQ(controllers.press(handle(), 0), 1);
  // The message keeps the "token" member, with empty text, when the button had none.
  EXPECT_EQ(presses, (std::vector<std::string>{R"({"action":"cloud","token":""})"}));
}

TEST_F(TouchBarController, ItemsAreMadeOncePerIndexAndIdentifiersOnlyReplacedWhenTheyDiffer) {
  ASSERT_EQ(controllers.update(handle(), list(3).c_str(), heard), 1);
  ASSERT_EQ(controllers.update(handle(), list(3).c_str(), heard), 1);
  // The second list has the same length and so the same identifiers, which leaves the count at 1.
  EXPECT_EQ(model().identifier_changes, 1u);
  ASSERT_EQ(controllers.update(handle(), list(2).c_str(), heard), 1);
  EXPECT_EQ(model().identifiers.size(), 2u);
  // The shorter list drops an identifier but not its cached item.
  EXPECT_EQ(model().items.size(), 3u);
  // The third index is gone from the bar: its press is resolved against the new list.
  EXPECT_EQ(controllers.press(handle(), 2), 0);
  ASSERT_EQ(controllers.update(handle(), list(3).c_str(), heard), 1);
  EXPECT_EQ(model().items_made, 3u);
  // The lengths 3, 3, 2 and 3 change the identifier list on the first, third and fourth update.
  // The last one finds item 2 in the cache, so items_made stays at 3.
  EXPECT_EQ(model().identifier_changes, 3u);
  EXPECT_EQ(model().bar_assignments, 1u);
  // Something else took the window's bar: it is given back once.
  window.bar = nullptr;
  ASSERT_EQ(controllers.update(handle(), list(3).c_str(), heard), 1);
  EXPECT_EQ(model().bar_assignments, 2u);
}

TEST_F(TouchBarController, PressesPassTheGuardsInOrder) {
  ASSERT_EQ(controllers.update(handle(), list(2).c_str(), heard), 1);
  struct Case {
    const char* what;
    FakeWindow state;
    std::int32_t index;
    bool reported;
  } cases[] = {
      {"key window", {.key = true}, 0, true},
      {"not key", {.key = false}, 0, false},
      {"a sheet attached", {.key = true, .sheet = true}, 0, false},
      {"another window modal", {.key = true, .modal = true}, 0, false},
      {"no such index", {.key = true}, 2, false},
      {"a negative index", {.key = true}, -1, false},
  };
  for (const Case& c : cases) {
    presses.clear();
    // The flags are copied one by one, since assigning the whole state would also replace the bar
    // pointer that the window was given.
    window.key = c.state.key;
    window.sheet = c.state.sheet;
    window.modal = c.state.modal;
    EXPECT_EQ(controllers.press(handle(), c.index), c.reported ? 1 : 0) << c.what;
    EXPECT_EQ(presses.size(), c.reported ? 1u : 0u) << c.what;
  }
  // Puts the flags back to their defaults and keeps the bar, so the next press passes the guards
  // again.
  window = FakeWindow{.bar = window.bar};
  // The callback of the latest accepted call receives the press.
  ASSERT_EQ(controllers.update(handle(), list(2).c_str(), other_callback), 1);
  presses.clear();
  EXPECT_EQ(controllers.press(handle(), 1), 1);
  EXPECT_EQ(presses, (std::vector<std::string>{R"(other {"action":"launch","token":"t1"})"}));
  backend.main_thread = false;
  EXPECT_EQ(controllers.press(handle(), 1), 0);
  backend.main_thread = true;
  // A window that is gone takes its controller with it.
  backend.destroy(&window);
  EXPECT_EQ(controllers.find(handle()), nullptr);
  EXPECT_EQ(controllers.press(handle(), 1), 0);
}

TEST(TouchBarFailingBackend, AFailedListKeepsThePreviousBarAndALaterListSucceeds) {
  presses.clear();
  // The steps below rely on this backend refusing a list of three or more buttons and taking one
  // of two.
  FailingBarBackend backend(3);
  BarControllers controllers(backend);
  FakeWindow window;
  // The first list already fails: nothing can be pressed.
  EXPECT_EQ(controllers.update(&window, list(3).c_str(), heard), 0);
  // The failed list left items in the cache, but the configuration is still empty, so tag 0 is
  // already out of range.
  EXPECT_EQ(controllers.press(&window, 0), 0);
  ASSERT_EQ(controllers.update(&window, list(2).c_str(), heard), 1);
  std::string before = bar_json(controllers.find(&window)->model());
  // The first two buttons are applied before the failure, so the old list has to be applied again
  // to undo them.
  EXPECT_EQ(controllers.update(&window, list(4).c_str(), other_callback), 0);
  const BarController* controller = controllers.find(&window);
  EXPECT_EQ(controller->configuration().size(), 2u);
  EXPECT_EQ(controller->recorded_text(), list(2));
  EXPECT_EQ(controller->model().identifiers.size(), 2u);
  // Item 2 is in the cache, because apply makes an item before it asks for the image. The restored
  // configuration has two entries, so tag 2 is refused.
  EXPECT_EQ(controllers.press(&window, 2), 0);
  EXPECT_EQ(controllers.press(&window, 1), 1);
  // The missing "other" prefix shows that the callback of the failed call was not taken over.
  EXPECT_EQ(presses, (std::vector<std::string>{R"({"action":"launch","token":"t1"})"}));
  // The failing button's item was made on the way; the bar shows what it showed.
  EXPECT_EQ(controllers.find(&window)->model().identifiers,
            (std::vector<std::string>{item_identifier(0), item_identifier(1)}));
  backend.failing = false;
  EXPECT_EQ(controllers.update(&window, list(4).c_str(), heard), 1);
  EXPECT_NE(bar_json(controllers.find(&window)->model()), before);
}

TEST(TouchBarSymbols, EveryActionHasItsSymbol) {
  EXPECT_EQ(symbol_for_action("accounts"), "person.crop.circle");
  EXPECT_EQ(symbol_for_action("installed-launch"), "play.fill");
  EXPECT_EQ(symbol_for_action("version-prev"), "chevron.left");
  // The lookup is case-sensitive, so the capital letter makes this an unknown action.
  EXPECT_EQ(symbol_for_action("Launch"), "circle");
  EXPECT_EQ(item_identifier(4), "app.vantlock.launcher.touchbar.4");
}

}  // namespace

}  // namespace touchbar
