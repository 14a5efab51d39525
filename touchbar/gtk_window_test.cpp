// The built library on a real GTK window, loaded the way the desktop host
// loads it: the bar is recorded on the window and a press is reported only
// while the window is active and nothing modal stands in front of it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Update = int32_t (*)(void*, const char*, void (*)(const char*));
using Press = int32_t (*)(void*, int32_t);
using Text = const char* (*)(void*);

// Global because the C callback carries no user data; SetUp clears it before each test.
std::vector<std::string> presses;
void heard(const char* message) {
  presses.emplace_back(message);
}

// Runs the main loop until `done` holds or five seconds pass.
bool settle(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // Handles every pending event without blocking, so the deadline is still checked when nothing
    // arrives.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(10000);
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

GtkWidget* shown_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show(window);
  return window;
}

// The window must already be shown, since gdk_window_focus needs its GDK window. Activation is
// granted asynchronously by the window system, so the result is waited for rather than assumed.
bool focus(GtkWidget* window) {
  gtk_window_present(GTK_WINDOW(window));
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return settle([&] { return gtk_window_is_active(GTK_WINDOW(window)); });
}

// list(2) gives a primary "launch" with token t0 and a plain "settings" with token t1; later items
// are "settings" too. The labels are not ASCII, so text has to survive as UTF-8.
std::string list(int count) {
  boost::json::array out;
  for (int i = 0; i < count; ++i)
    out.push_back(boost::json::object{{"action", i == 0 ? "launch" : "settings"},
                                      {"label", "按钮" + std::to_string(i)},
                                      {"enabled", true},
                                      {"primary", i == 0},
                                      {"token", "t" + std::to_string(i)}});
  return boost::json::serialize(out);
}

class TouchBarWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The main thread is the one that owns GLib's default context, as in the host.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test; with
    // RTLD_LOCAL the entries are reached through dlsym.
    library = dlopen(KESTROVE_TOUCHBAR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    update = reinterpret_cast<Update>(dlsym(library, "kestrove_touch_bar_update"));
    press = reinterpret_cast<Press>(dlsym(library, "kestrove_touch_bar_press"));
    model = reinterpret_cast<Text>(dlsym(library, "kestrove_touch_bar_model"));
    recorded = reinterpret_cast<Text>(dlsym(library, "kestrove_touch_bar_recorded"));
    ASSERT_TRUE(update && press && model && recorded);
  }
  void SetUp() override {
    presses.clear();
    window = shown_window();
    ASSERT_TRUE(focus(window));
  }
  void TearDown() override { gtk_widget_destroy(window); }

  // Call only after a successful update: model answers null for a window without a controller, and
  // that cannot be parsed.
  boost::json::value bar() { return boost::json::parse(model(window)); }

  static inline void* library = nullptr;
  static inline Update update = nullptr;
  static inline Press press = nullptr;
  static inline Text model = nullptr;
  static inline Text recorded = nullptr;
  GtkWidget* window = nullptr;
};

TEST_F(TouchBarWindow, AnUpdateIsRecordedAndAPressOfTheActiveWindowReported) {
  std::string three = list(3);
  ASSERT_EQ(update(window, three.c_str(), heard), 1);
  // The recorded text is compared byte for byte, not as parsed JSON.
  EXPECT_EQ(recorded(window), three);
  boost::json::value shown = bar();
  EXPECT_EQ(shown.at("principal"), "app.vantlock.launcher.touchbar.0");
  EXPECT_EQ(shown.at("items").at(1).at("symbol"), "gearshape");
  EXPECT_EQ(shown.at("items").at(0).at("label"), "按钮0");
  // Indexes count from 0, so 1 is the "settings" button with token t1.
  EXPECT_EQ(press(window, 1), 1);
  EXPECT_EQ(presses, (std::vector<std::string>{R"({"action":"settings","token":"t1"})"}));

  // 3 -> 2 -> 3: the third item is the one made first.
  std::string two = list(2);
  ASSERT_EQ(update(window, two.c_str(), heard), 1);
  // Index 2 is past the end of a two-button list, so the press is refused and `presses` keeps its
  // one entry.
  EXPECT_EQ(press(window, 2), 0);
  ASSERT_EQ(update(window, three.c_str(), heard), 1);
  // Had the third item been built anew, the count would be 4.
  EXPECT_EQ(bar().at("made"), 3);
  EXPECT_EQ(presses.size(), 1u);
  // A call off the main thread changes nothing.
  std::pair<GtkWidget*, int32_t> call{window, -1};
  GThread* other = g_thread_new(
      "off-main",
      [](gpointer data) -> gpointer {
        auto* args = static_cast<std::pair<GtkWidget*, int32_t>*>(data);
        // The list is valid, so the thread is the only reason to refuse it.
        args->second = update(args->first, "[{\"action\":\"ai\",\"label\":\"x\"}]", heard);
        return nullptr;
      },
      &call);
  g_thread_join(other);
  EXPECT_EQ(call.second, 0);
  EXPECT_EQ(recorded(window), three);
}

TEST_F(TouchBarWindow, NoPressIsReportedBehindAModalWindowOrAnotherActiveWindow) {
  std::string two = list(2);
  ASSERT_EQ(update(window, two.c_str(), heard), 1);
  // The first two cases keep the test window active, so the modal window alone must stop the
  // press: the first makes has_sheet true, the second foreign_modal. The third has nothing modal
  // and only takes the focus away.
  struct Case {
    const char* what;
    bool modal;
    bool transient;
    bool focused;
  } cases[] = {
      {"a modal dialog attached to the window", true, true, false},
      {"another modal window", true, false, false},
      {"another window active", false, false, true},
  };
  for (const Case& c : cases) {
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (c.transient) gtk_window_set_transient_for(GTK_WINDOW(other), GTK_WINDOW(window));
    gtk_window_set_modal(GTK_WINDOW(other), c.modal);
    gtk_widget_show(other);
    if (c.focused) {
      ASSERT_TRUE(focus(other)) << c.what;
    } else {
      ASSERT_TRUE(focus(window)) << c.what;
    }
    EXPECT_EQ(press(window, 0), 0) << c.what;
    gtk_widget_destroy(other);
    // Destroying the other window need not hand the focus back, and the press below needs the
    // window active.
    ASSERT_TRUE(focus(window)) << c.what;
    EXPECT_EQ(press(window, 0), 1) << c.what << ", once it is gone";
  }
  // Three refused presses add nothing and three accepted ones add one each.
  EXPECT_EQ(presses.size(), 3u);
}

TEST_F(TouchBarWindow, AWindowThatIsGoneTakesItsBarWithIt) {
  GtkWidget* other = shown_window();
  std::string one = list(1);
  ASSERT_EQ(update(other, one.c_str(), heard), 1);
  ASSERT_NE(model(other), nullptr);
  gtk_widget_destroy(other);
  // The weak reference has run during the destroy, so the lookup finds no controller. `other` no
  // longer points to a live widget and serves only as a key here.
  EXPECT_EQ(model(other), nullptr);
}

}  // namespace
