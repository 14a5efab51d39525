// What the display shows of the window, read back from the display itself
// rather than from a fresh drawing of the page: a dialog opened by a
// player's click must show on screen without anything else (a resize, a
// move) making the window draw again. Run with the web engine's own
// defaults, as a player starts the program (no switch of the test display
// that turns the engine's compositing off).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/page_driver.h"
#include "tests/support/page_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/top_level_window.h"

namespace window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::page_eval;
using test_support::page_wait;

// The centre of the first element `selector` finds, in window pixels.
std::optional<std::pair<int, int>> centre_of(platform::web::Window& window,
                                             const std::string& selector) {
  auto at = page_eval(window, "const r = document.querySelector(" + json::quoted(selector) +
                                  ").getBoundingClientRect(); const s = devicePixelRatio;"
                                  "return [Math.round((r.left + r.width / 2) * s),"
                                  " Math.round((r.top + r.height / 2) * s)];");
  if (!at || !at->is_array() || at->as_array().size() != 2) return std::nullopt;
  return std::pair{static_cast<int>(at->as_array()[0].to_number<double>()),
                   static_cast<int>(at->as_array()[1].to_number<double>())};
}

// The mean brightness the display shows of the tabs' column (outside any
// dialog, under a dialog's backdrop).
double tabs_brightness() {
  auto pixels = test_support::top_level_pixels(::getpid());
  return pixels ? pixels->mean_brightness(8, 120, 140, 300) : -1;
}

// Waits until the display's picture of the tabs' column meets `wanted`.
bool display_shows(const std::function<bool(double)>& wanted,
                   std::chrono::milliseconds patience = 5s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (wanted(tabs_brightness())) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class WindowPixels : public ::testing::TestWithParam<test_support::PageShell> {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // The test display's script turns the engine's compositing off for the
    // other window tests; a player's start has it on.
    ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  }
  test_support::TempDir home;
  fs::path data = home / "data";
};

// Ten rounds of a click that opens the new-instance dialog and a click that
// closes it: each time the display shows the backdrop darken the page, and
// light again once it closed.
TEST_P(WindowPixels, ADialogOpenedByAClickShowsOnTheDisplay) {
  int status = test_support::run_pages_in(GetParam(), data, [&](platform::web::Window& window) {
    ASSERT_TRUE(page_wait(window, "document.body.dataset.ready === 'true'", 90s));
    ASSERT_TRUE(page_wait(window, "document.querySelector(\"[data-action='new-instance']\")"));
    ASSERT_TRUE(display_shows([](double b) { return b > 0; }));
    // Let the first pictures settle before the rounds start.
    std::this_thread::sleep_for(500ms);
    const double plain = tabs_brightness();
    for (int round = 0; round < 10; ++round) {
      auto button = centre_of(window, "[data-action='new-instance']");
      ASSERT_TRUE(button);
      ASSERT_TRUE(test_support::click_top_level(::getpid(), button->first, button->second));
      ASSERT_TRUE(page_wait(window, "document.querySelector('#new-instance')?.open"))
          << "round " << round;
      EXPECT_TRUE(display_shows([&](double b) { return b < plain - 20; }))
          << "round " << round << ": the dialog is open but the display shows " << tabs_brightness()
          << " against " << plain;
      auto close = centre_of(window, "#new-instance form > .actions > button.quiet");
      if (close)
        ASSERT_TRUE(test_support::click_top_level(::getpid(), close->first, close->second));
      else
        ASSERT_TRUE(
            page_eval(window, "document.querySelector('#new-instance').close(); return true;"));
      ASSERT_TRUE(page_wait(window, "!document.querySelector('#new-instance')"))
          << "round " << round;
      EXPECT_TRUE(display_shows([&](double b) { return b > plain - 5; }))
          << "round " << round << ": the dialog is closed but the display shows "
          << tabs_brightness() << " against " << plain;
    }
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Shells, WindowPixels, test_support::kBothShells, test_support::shell_name);

}  // namespace

}  // namespace window
