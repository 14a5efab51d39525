// The legacy window module opened as the core opens it, over a test
// program: our pages under the legacy page policy, page calls to the
// program, the bridge's own names as far as they are granted, events to the
// page's listeners, and the window kept on our pages.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/legacy/shell/shell_interface.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/web_window.h"
#include "tests/support/display_for_tests.h"
#include "tests/support/legacy_run.h"
#include "tests/support/page_driver.h"
#include "tests/support/png_files.h"
#include "tests/support/temp_dir.h"

namespace legacy::shell {
namespace {

using namespace std::chrono_literals;
using test_support::page_eval;
using test_support::page_wait;

[[maybe_unused]] const bool on_display =
    test_support::run_on_own_display(KESTROVE_ON_DISPLAY_SCRIPT);

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self'; connect-src ipc: http://bridge.localhost; object-src 'none'; "
    "frame-src 'none'; base-uri 'self'";

// Answers "echo" with what it was given, refuses every other command with
// a sentence as a JSON string, and counts close requests (letting none).
class EchoProgram : public Program {
 public:
  void invoke(std::string window, std::string command, std::string payload, Reply reply) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    if (command != "echo") return reply(std::unexpected(json::quoted("没有这个命令：" + command)));
    // Answered from another thread, as the program's tasks do.
    std::thread([=] {
      reply("{\"window\":" + json::quoted(window) + ",\"command\":" + json::quoted(command) +
            ",\"payload\":" + payload + "}");
    }).detach();
  }
  bool close_requested(std::string_view) override {
    ++closes;
    return false;
  }
  void loop_started() override { started = true; }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  std::atomic<bool> started{false};
  std::atomic<int> closes{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

// Whether `module` itself (not a library it maps) answers `name`.
bool exported_by(void* module, const char* name) {
  void* symbol = dlsym(module, name);
  Dl_info info{};
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return false;
  std::error_code error;
  return std::filesystem::equivalent(info.dli_fname, KESTROVE_LEGACY_SHELL_MODULE, error);
}

TEST(LegacyShell, ExportsOnlyItsOpenFunction) {
  void* module = dlopen(KESTROVE_LEGACY_SHELL_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_TRUE(exported_by(module, kOpenShellSymbol));
  // Nothing of the window layer, the page set or the libraries built in.
  for (const char* hidden : {"_ZN8platform3web4initEv", "_ZN5pages8page_setEv",
                             "_ZTIN5boost6system14error_categoryE", "_ZSt19piecewise_construct"})
    EXPECT_FALSE(exported_by(module, hidden)) << hidden;
}

TEST(LegacyShell, ShowsOurPagesAndPassesPageCallsToTheProgram) {
  test_support::TempDir temp;
  EchoProgram program;
  Options options{.windows = {{.label = "main",
                               .title = "Kestrove",
                               .width = 1220,
                               .height = 820,
                               .min_width = 760,
                               .min_height = 620}},
                  .content_security_policy = kPolicy,
                  .granted = {"plugin:window|is_maximized", "plugin:window|close"},
                  .engine_data_dir = (temp.path() / "engine").string(),
                  .icon_png = {},
                  .asset_root = [&] { return (temp.path() / "data").string(); }};
  test_support::write_file(temp.path() / "data" / "icon.png", test_support::rgba_png(3, 2));
  test_support::write_file(temp.path() / "outside.png", test_support::rgba_png(3, 2));
  auto drive = [&](Shell& shell, platform::web::Window& page) {
    platform::web::Window* window = &page;
    EXPECT_TRUE(program.started);
    // The pages start under the legacy policy, their themes imported, not fetched.
    ASSERT_TRUE(page_wait(*window, "document.querySelector('#tabs button, #tabs [data-page]')"));
    ASSERT_TRUE(
        page_wait(*window, "document.documentElement.style.getPropertyValue('--accent') !== ''"));
    auto fetched = page_eval(*window,
                             "try { await fetch('/themes.json'); return 'fetched'; }"
                             " catch { return 'refused'; }");
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, json::value("refused"));

    // Pictures of the data directory show; one outside it does not.
    auto pictures = page_eval(*window,
                              "const size = async (path) => { const img = new Image();"
                              "  img.src = window.__KESTROVE_SHELL__.convertFileSrc(path);"
                              "  try { await img.decode(); return img.naturalWidth; }"
                              "  catch { return 0; } };"
                              "return [await size(" +
                                  json::quoted((temp.path() / "data" / "icon.png").string()) +
                                  "), await size(" +
                                  json::quoted((temp.path() / "outside.png").string()) + ")];");
    ASSERT_TRUE(pictures) << pictures.error();
    EXPECT_EQ(json::compact(*pictures), "[3,0]");

    auto echoed =
        page_eval(*window, "return await window.__KESTROVE_SHELL__.invoke('echo', {a: [1, 'b']});");
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed,
              *base::parse(R"({"window":"main","command":"echo","payload":{"a":[1,"b"]}})"));

    struct Refusal {
      const char* command;
      const char* sentence;
    };
    for (const Refusal& refusal : {
             Refusal{"nothing_here", "没有这个命令：nothing_here"},
             Refusal{"plugin:notification|notify", "此命令不允许从启动器页面调用"},
             Refusal{"plugin:dialog|message", "此命令不允许从启动器页面调用"},
             Refusal{"plugin:window|minimize", "此命令不允许从启动器页面调用"},
         }) {
      auto refused = page_eval(
          *window, std::string("try { await window.__KESTROVE_SHELL__.invoke(") +
                       json::quoted(refusal.command) +
                       "); return 'answered'; } catch (e) { return e.message ?? String(e); }");
      ASSERT_TRUE(refused) << refused.error();
      EXPECT_EQ(*refused, json::value(refusal.sentence)) << refusal.command;
    }
    auto maximized = page_eval(
        *window, "return await window.__KESTROVE_SHELL__.invoke('plugin:window|is_maximized');");
    ASSERT_TRUE(maximized) << maximized.error();
    EXPECT_EQ(*maximized, json::value(false));
    for (const std::string& command : program.commands())
      EXPECT_FALSE(command.starts_with("plugin:")) << command;

    // An event reaches the page's listener as data.
    ASSERT_TRUE(
        page_eval(*window,
                  "const shell = window.__KESTROVE_SHELL__;"
                  "const handler = shell.transformCallback((m) => { window.__seen = m.payload; });"
                  "await shell.invoke('plugin:event|listen', {event: 'test-event', handler});"
                  "return true;"));
    shell.emit("test-event", R"({"text":"<b>plain</b>"})");
    EXPECT_TRUE(page_wait(*window, "window.__seen?.text === '<b>plain</b>'"));

    // The page's close goes to the program, which keeps the window here.
    ASSERT_TRUE(page_eval(
        *window, "await window.__KESTROVE_SHELL__.invoke('plugin:window|close'); return true;"));
    EXPECT_EQ(program.closes.load(), 1);

    // No address but ours is shown: not the development address, not a new window.
    ASSERT_TRUE(page_eval(*window,
                          "window.open('https://example.invalid/'); "
                          "location.href = 'http://127.0.0.1:1420/'; return true;"));
    std::this_thread::sleep_for(500ms);
    std::string uri;
    platform::web::run_on_main([&] { uri = window->uri(); });
    EXPECT_TRUE(uri.starts_with("quon://localhost/")) << uri;
  };
  EXPECT_EQ(test_support::run_legacy_with(program, options, drive), test_support::kLegacyLeftOpen);
}

}  // namespace
}  // namespace legacy::shell
