#pragma once
// Driving a page in a real window from a test: scripts run in the page with
// their answers, and waits for a condition of the page (never fixed sleeps).
// Header-only, for tests that link the window layer.

#include <glib.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/strict_json.h"
#include "platform/spawn.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/web_window.h"
#include "tests/support/capture_text.h"
#include "tests/support/loop_end.h"
#include "tests/support/temp_dir.h"

namespace test_support {

using namespace std::chrono_literals;

// On the main thread: runs the main loop until `done` or the patience ends.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs `body` in the page as an async function body; its JSON answer.
// Works from the main thread (pumping) and from any other (waiting).
inline Result<json::value> page_eval(platform::web::Window& window, std::string body,
                                     std::chrono::milliseconds patience = 30s) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  auto start = [&window, body, answer] {
    window.evaluate(body, [answer](platform::Expected<std::string> result) {
      answer->set_value(result ? Result<std::string>(*result) : fail(result.error().text()));
    });
  };
  if (platform::web::on_main_thread()) {
    start();
    if (!pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, patience))
      return fail("page did not answer: " + body);
  } else {
    platform::web::post(start);
    if (future.wait_for(patience) != std::future_status::ready)
      return fail("page did not answer: " + body);
  }
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return base::parse_tolerant(*text);
}

// Until `condition` (a script expression) is true in the page.
inline bool page_wait(platform::web::Window& window, const std::string& condition,
                      std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    auto value = page_eval(window, "return !!(" + condition + ");", patience);
    if (value && value->is_bool() && value->as_bool()) return true;
    if (platform::web::on_main_thread())
      pump_until([] { return false; }, 20ms);
    else
      std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Clicks the first element matching `selector`, once it exists.
inline bool click_on(platform::web::Window& window, const std::string& selector) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, found + ".click(); return true;").has_value();
}

// From the driver's thread: clicks a control whose action may end the host
// (the window's close). Done when the page has answered or when the host's
// loop has ended, whichever comes first: the page's answer can be cut off by
// the end the click brings about.
inline bool click_ending_page(platform::web::Window& window, const std::string& selector,
                              std::chrono::milliseconds patience = 30s) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  auto answered = std::make_shared<std::promise<bool>>();
  auto answer = answered->get_future();
  const std::string script = found + ".click(); return true;";
  platform::web::post([&window, script, answered] {
    window.evaluate(script, [answered](platform::Expected<std::string> result) {
      answered->set_value(result.has_value());
    });
  });
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (answer.wait_for(20ms) == std::future_status::ready) return answer.get();
    // The legacy module's loop is not this window layer's: its driver says.
    if (auto ended = legacy_loop_ended()) {
      if (ended->load()) return true;
      continue;
    }
    bool running = false;
    platform::web::run_on_main([&] { running = true; });
    if (!running) return true;  // the host's loop has ended
  }
  return false;
}

// Sets a form control's value as typing or choosing would.
inline bool set_value(platform::web::Window& window, const std::string& selector,
                      const std::string& value) {
  std::string found = "document.querySelector(" + json::quoted(selector) + ")";
  if (!page_wait(window, found)) return false;
  return page_eval(window, "const e = " + found + "; e.value = " + json::quoted(value) +
                               "; e.dispatchEvent(new Event('input', {bubbles: true}));"
                               " e.dispatchEvent(new Event('change', {bubbles: true}));"
                               " return true;")
      .has_value();
}

inline std::string page_text(platform::web::Window& window, const std::string& selector) {
  auto value = page_eval(window, "return document.querySelector(" + json::quoted(selector) +
                                     ")?.textContent ?? null;");
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Saves `language` on the settings page as a player does. Done once the
// save has answered (the fresh form's status line says it was saved) and
// the settings tab reads `settings_tab`, its name in that language; a next
// save then never overtakes this one.
inline bool save_language(platform::web::Window& window, const std::string& language,
                          const std::string& settings_tab) {
  if (!click_on(window, "[data-page='settings']")) return false;
  if (!set_value(window, "#settings-form select[name=language]", language)) return false;
  if (!click_on(window, "#settings-form [type='submit']")) return false;
  const std::string status = "document.querySelector('#settings-form .status')";
  return page_wait(window, "document.querySelector(\"[data-page='settings']\").textContent === " +
                               json::quoted(settings_tab) + " && " + status + "?.textContent && !" +
                               status + ".classList.contains('failed')");
}

// From the driver's thread: the window at `width`×`height`, once the page
// has taken that size.
inline bool resize_window(platform::web::Window& window, int width, int height) {
  platform::web::run_on_main([&] {
    GtkWindow* top = GTK_WINDOW(window.native_handle());
    gtk_window_unmaximize(top);
    gtk_window_resize(top, width, height);
  });
  return page_wait(window, "innerWidth === " + std::to_string(width) +
                               " && innerHeight === " + std::to_string(height));
}

// From the driver's thread: one press and release of `keyval` (a GDK_KEY_
// value) as the keyboard sends it to the focused page.
inline bool press_key(platform::web::Window& window, guint keyval,
                      GdkModifierType modifiers = GdkModifierType(0)) {
  bool sent = false;
  platform::web::run_on_main([&] {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window.native_handle()));
    GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
    if (!target) return;
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    // A display without a window manager gives no window the focus: the
    // window is told it has it, as a manager would, so the page's focus
    // shows as it does for a player.
    GtkWidget* top = GTK_WIDGET(window.native_handle());
    if (!gtk_window_is_active(GTK_WINDOW(top))) {
      GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
      focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
      focus->focus_change.send_event = TRUE;
      focus->focus_change.in = TRUE;
      gdk_event_set_device(focus, keyboard);
      gtk_widget_send_focus_change(top, focus);
      gdk_event_free(focus);
    }
    if (!gtk_widget_has_focus(view)) gtk_widget_grab_focus(view);
    GdkKeymapKey* keys = nullptr;
    gint found = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(target));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = found > 0 ? keys[0].keycode : 0;
      event->key.group = found > 0 ? keys[0].group : 0;
      gdk_event_set_device(event, keyboard);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(keys);
    sent = true;
  });
  return sent;
}

// From the driver's thread: waits until the host shows a file panel and runs
// `prepare` on it on the main thread; null when none came before `until`.
inline GtkWidget* wait_for_file_panel(std::chrono::steady_clock::time_point until,
                                      const std::function<void(GtkFileChooser*)>& prepare) {
  GtkWidget* panel = nullptr;
  while (!panel && std::chrono::steady_clock::now() < until) {
    platform::web::run_on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
          panel = GTK_WIDGET(item->data);
      g_list_free(windows);
      if (panel) prepare(GTK_FILE_CHOOSER(panel));
    });
    if (!panel) std::this_thread::sleep_for(50ms);
  }
  return panel;
}

// From the driver's thread: waits for the host's file panel, chooses `path`
// in it as a player would (a file, the folder itself in a folder panel, or
// the file to make in a save panel)
// and presses its accept button. Whether a panel was answered; the accept
// button's label goes to `accept_label` when one is given.
inline bool answer_file_panel(const std::string& path, std::chrono::milliseconds patience = 30s,
                              std::string* accept_label = nullptr) {
  auto until = std::chrono::steady_clock::now() + patience;
  GtkWidget* panel = wait_for_file_panel(until, [&](GtkFileChooser* chooser) {
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // A file still to be made: its folder, and its name typed in.
      const std::filesystem::path target(path);
      gtk_file_chooser_set_current_folder(chooser, target.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, target.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  });
  if (!panel) return false;
  // The panel takes a path in as it loads its folder; accept once it shows it.
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    platform::web::run_on_main([&] {
      gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel));
      if (chosen && path == chosen) {
        GtkWidget* accept =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
        if (accept_label && GTK_IS_BUTTON(accept) && gtk_button_get_label(GTK_BUTTON(accept)))
          *accept_label = gtk_button_get_label(GTK_BUTTON(accept));
        gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
        accepted = true;
      }
      g_free(chosen);
    });
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  return accepted;
}

// From the driver's thread: waits for the host's open panel and chooses every
// one of `paths` (files of one folder) in it, as a player picks several
// files, then presses its accept button. Whether a panel was answered.
inline bool answer_file_panel(const std::vector<std::string>& paths,
                              std::chrono::milliseconds patience = 30s) {
  if (paths.empty()) return false;
  auto until = std::chrono::steady_clock::now() + patience;
  GtkWidget* panel = wait_for_file_panel(until, [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser,
                                        std::filesystem::path(paths.front()).parent_path().c_str());
  });
  if (!panel) return false;
  // The panel loads its folder before it can select in it; accept once all show as chosen.
  bool accepted = false;
  while (!accepted && std::chrono::steady_clock::now() < until) {
    platform::web::run_on_main([&] {
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
      // One file shows as chosen once the folder has loaded.
      gchar* first = gtk_file_chooser_get_filename(chooser);
      const bool loaded = first && paths.front() == first;
      g_free(first);
      if (!loaded) {
        gtk_file_chooser_select_filename(chooser, paths.front().c_str());
        return;
      }
      // One selection call replaces the last in this panel; the whole folder
      // is selected and what was not wanted let go, as with Ctrl+A and Ctrl+click.
      gtk_file_chooser_select_all(chooser);
      std::size_t chosen = 0, others = 0;
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item; item = item->next) {
        const std::string name = static_cast<const char*>(item->data);
        if (std::find(paths.begin(), paths.end(), name) != paths.end()) {
          ++chosen;
        } else {
          gtk_file_chooser_unselect_filename(chooser, name.c_str());
          ++others;
        }
      }
      g_slist_free_full(names, g_free);
      if (others > 0) {
        names = gtk_file_chooser_get_filenames(chooser);
        chosen = 0;
        for (GSList* item = names; item; item = item->next)
          if (std::find(paths.begin(), paths.end(), static_cast<const char*>(item->data)) !=
              paths.end())
            ++chosen;
          else
            chosen = paths.size() + 1;
        g_slist_free_full(names, g_free);
      }
      if (chosen != paths.size()) return;
      gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
      accepted = true;
    });
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  return accepted;
}

// From the driver's thread: the visible page as PNG bytes.
inline Result<std::string> capture_page(platform::web::Window& window,
                                        std::chrono::milliseconds patience = 30s) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  platform::web::post([&window, answer] {
    window.capture([answer](platform::Expected<std::string> png) {
      answer->set_value(png ? Result<std::string>(*png) : fail(png.error().text()));
    });
  });
  if (future.wait_for(patience) != std::future_status::ready) return fail("no capture of the page");
  return future.get();
}

// Where a test keeps a picture of the pages for a reader: "page-captures"
// beside the test's build folder.
inline std::filesystem::path capture_path(const std::string& name) {
  std::filesystem::path folder = std::filesystem::current_path() / "page-captures";
  std::filesystem::create_directories(folder);
  return folder / (name + ".png");
}

// The page as it shows now, written to `path` for a reader to check.
inline bool save_capture(platform::web::Window& window, const std::filesystem::path& path) {
  auto png = capture_page(window);
  if (!png) return false;
  write_file(path, *png);
  return true;
}

// Chooses and applies the built-in theme `id`, a dark one, on the 外观 page
// as a player does; done once the pages are drawn dark.
inline bool choose_dark_theme(platform::web::Window& window, const std::string& id = "deep") {
  if (!click_on(window, "[data-page='appearance']")) return false;
  if (!page_wait(window,
                 "document.querySelector(\"select[name=theme] option[value='" + id + "']\")"))
    return false;
  if (!set_value(window, "select[name=theme]", id)) return false;
  if (!click_on(window, "[data-action='theme-apply']")) return false;
  return page_wait(window, "document.documentElement.style.colorScheme === 'dark'");
}

// The view `show` brings up, captured as "<name>-zh-CN", "-en" and "-ru"
// (`show` runs again after each language is saved) and then "-dark" in
// 简体中文, for a reader to look at; an open dialog is closed after each.
inline void capture_every_look(platform::web::Window& window, const std::string& name,
                               const std::function<void()>& show) {
  const auto close = [&] {
    (void)page_eval(window, "document.querySelector('dialog[open]')?.close(); return true;");
  };
  const std::pair<std::string, std::string> languages[] = {
      {"zh-CN", "设置"}, {"en", "Settings"}, {"ru", "Настройки"}};
  for (const auto& [code, tab] : languages) {
    ASSERT_TRUE(save_language(window, code, tab))
        << code << ": " << page_text(window, "#settings-form") << page_text(window, "#notices");
    show();
    EXPECT_TRUE(save_capture(window, capture_path(name + "-" + code)));
    close();
  }
  ASSERT_TRUE(save_language(window, "zh-CN", "设置"));
  ASSERT_TRUE(choose_dark_theme(window));
  show();
  EXPECT_TRUE(save_capture(window, capture_path(name + "-dark")));
  close();
}

// On the main thread: the visible message box whose text is `message`.
inline GtkDialog* message_box(const std::string& message) {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item && !found; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
      continue;
    gchar* text = nullptr;
    g_object_get(item->data, "text", &text, nullptr);
    if (text && message == text) found = GTK_DIALOG(item->data);
    g_free(text);
  }
  g_list_free(windows);
  return found;
}

// Presses button `index` of the message box showing `message`, once it shows.
inline bool answer_message(const std::string& message, int index,
                           std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    auto pressed = std::make_shared<std::promise<bool>>();
    auto future = pressed->get_future();
    platform::web::post([pressed, message, index] {
      GtkDialog* box = message_box(message);
      if (box) gtk_dialog_response(box, index);
      pressed->set_value(box != nullptr);
    });
    if (future.wait_for(patience) == std::future_status::ready && future.get()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Whether the message box showing `message` comes up, left unanswered.
inline bool message_shows(const std::string& message, std::chrono::milliseconds patience = 30s) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    auto shown = std::make_shared<std::promise<bool>>();
    auto future = shown->get_future();
    platform::web::post([shown, message] { shown->set_value(message_box(message) != nullptr); });
    if (future.wait_for(patience) == std::future_status::ready && future.get()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace test_support
